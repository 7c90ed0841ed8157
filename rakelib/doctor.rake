# frozen_string_literal: true

# The doctor, and the libraries its tests diagnose: each a real library
# with one fault, or a file that is none.
desc "Tell where the engine is looked for, what is found there and which file a require would load"
task doctor: :compile do
  # The doctor's report says what is wrong; its status is the task's.
  ruby("-Ilib", "exe/rubynxapi23", "doctor", verbose: false) { |ok, status| exit(status.exitstatus) unless ok }
end

DOCTOR_FIXTURES = "tmp/doctor/fixtures"
DOCTOR_SOURCE = "test/fixtures/engines/doctor_engine.c"
GOOD_FIXTURE = "#{DOCTOR_FIXTURES}/good/libnolvex.so"

def doctor_fixture(name, &build)
  target = "#{DOCTOR_FIXTURES}/#{name}/libnolvex.so"
  file target => [DOCTOR_SOURCE, __FILE__] do
    mkdir_p File.dirname(target)
    build.call(target)
  end
  target
end

# As a vendor's engine is built (never sanitized: it stands for theirs).
def fixture_library(target, **options)
  c_library(target, DOCTOR_SOURCE, sanitize: false, **options)
end

# Made from the working one by changing its header bytes, as a file for
# another machine differs from it where the loader looks first.
def patched_fixture(target, offset, bytes)
  image = File.binread(GOOD_FIXTURE)
  image[offset, bytes.bytesize] = bytes
  File.binwrite(target, image)
end

# The working engine as a vendor might send it: a zip archive holding it,
# stored uncompressed (a zip program may not be at hand).
def zip_fixture(target)
  require "zlib"
  data = File.binread(GOOD_FIXTURE)
  name = "libnolvex.so"
  crc = Zlib.crc32(data)
  entry = [20, 0, 0, 0, 0, crc, data.bytesize, data.bytesize, name.bytesize, 0].pack("vvvvvVVVvv")
  local = "PK\x03\x04".b + entry + name + data
  central = "PK\x01\x02".b + [20].pack("v") + entry + [0, 0, 0, 0, 0].pack("vvvVV") + name
  finish = "PK\x05\x06".b + [0, 0, 1, 1, central.bytesize, local.bytesize, 0].pack("vvvvVVv")
  File.binwrite(target, local + central + finish)
end

# A library built without the engine writer's flags: everything it defines
# is exported.
PLAIN = { language: %w[-std=c11], visibility: [] }.freeze

namespace :doctor do
  task fixtures: [
    doctor_fixture("good") { |t| fixture_library(t) },
    doctor_fixture("empty") { |t| File.write(t, "") },
    doctor_fixture("text") { |t| File.write(t, "This is the engine; the vendor mails the real file.\n") },
    doctor_fixture("archive") do |t|
      object = "#{File.dirname(t)}/engine.o"
      sh ENV.fetch("CC", "cc"), "-std=c11", "-O2", "-fPIC", "-c", "-o", object, DOCTOR_SOURCE
      rm_f t
      sh "ar", "rcs", t, object
    end,
    doctor_fixture("zip") { |t| zip_fixture(t) },
    doctor_fixture("tar_gz") { |t| sh "tar", "-czf", t, "-C", File.dirname(GOOD_FIXTURE), "libnolvex.so" },
    doctor_fixture("elfclass32") { |t| patched_fixture(t, 4, [1].pack("C")) },
    doctor_fixture("aarch64") { |t| patched_fixture(t, 18, [183].pack("S<")) },
    doctor_fixture("no_entry") { |t| c_library(t, "test/fixtures/engines/no_entry.c", sanitize: false, **PLAIN) },
    doctor_fixture("hidden_entry") { |t| fixture_library(t, flags: %w[-DHIDDEN_ENTRY]) },
    doctor_fixture("cxx_entry") do |t|
      fixture_library(t, compiler: ENV.fetch("CXX", "c++"), language: %w[-x c++], visibility: [])
    end,
    doctor_fixture("missing_dependency") do |t|
      gone = "#{File.dirname(t)}/gone"
      mkdir_p gone
      File.write("#{gone}/gone.c", "void doctorGone(void) {}\n")
      c_library("#{gone}/libnxdoctorgone.so", "#{gone}/gone.c", sanitize: false, language: [], visibility: [])
      fixture_library(t, flags: %W[-Wl,--no-as-needed -L#{gone}], libs: %w[-lnxdoctorgone])
      rm_rf gone
    end,
    doctor_fixture("undefined_symbol") { |t| fixture_library(t, flags: %w[-DNEEDS_ABSENT_FUNCTION]) }
  ]
end
%w[elfclass32 aarch64 zip tar_gz].each { |name| file "#{DOCTOR_FIXTURES}/#{name}/libnolvex.so" => GOOD_FIXTURE }
