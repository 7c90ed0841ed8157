# frozen_string_literal: true

require "rbconfig"

# Libraries the doctor's tests read but never load, beside those the
# Rakefile builds for it.

# Stands for an extension installed with --with-nolvex-dir: only its
# RUNPATH matters to the doctor, which reads the file and loads none.
DOCTOR_RUNPATH_EXTENSION = "tmp/doctor/runpath_extension/lib/rubynxapi23.#{RbConfig::CONFIG['DLEXT']}"
file DOCTOR_RUNPATH_EXTENSION => ["test/fixtures/engines/doctor_engine.c", __FILE__] do |t|
  mkdir_p File.dirname(t.name)
  sh "#{ENV.fetch('CC', 'cc')} -std=c11 -fPIC -shared -Wl,--enable-new-dtags,-rpath,'$ORIGIN/../engine' " \
     "-o #{t.name} test/fixtures/engines/doctor_engine.c"
end
task "test:prepare" => DOCTOR_RUNPATH_EXTENSION

# Engines for macOS, thin for each processor and universal, as the doctor
# meets them when a Mac's file is copied to Linux: built with clang and
# ld64.lld where they are installed (bin/setup --all); their tests skip
# otherwise.
require_relative "macos/tools"

MACH_O_SOURCE = "test/fixtures/engines/mach_o_engine.c"
MACH_O_FIXTURES = {
  "macos_x86_64" => %w[x86_64 x86_64-apple-macos11.0], "macos_arm64" => %w[arm64 arm64-apple-macos11.0]
}.freeze
MACH_O_TOOLS = %w[clang ld64.lld llvm-lipo].freeze

def mach_o_fixture(target, arch, triple, tools)
  object = target.sub(/\.so\z/, ".o")
  sh tools.fetch("clang"), "--target=#{triple}", "-ffreestanding", "-fvisibility=hidden", "-O2", "-c", "-o", object,
     MACH_O_SOURCE
  sh tools.fetch("ld64.lld"), "-dylib", "-arch", arch, "-platform_version", "macos", "11.0", "11.0",
     "-install_name", "@rpath/libnolvex.so", "-o", target, object
  rm_f object
end

namespace :doctor do
  task :mach_o_fixtures do
    tools, missing = DarwinTools.all(*MACH_O_TOOLS)
    next puts("doctor:mach_o_fixtures: #{missing.join(', ')} missing, so no Mach-O fixtures") unless tools

    thin = MACH_O_FIXTURES.map do |name, (arch, triple)|
      target = "#{DOCTOR_FIXTURES}/#{name}/libnolvex.so"
      unless uptodate?(target, [MACH_O_SOURCE, __FILE__])
        mkdir_p File.dirname(target)
        mach_o_fixture(target, arch, triple, tools)
      end
      target
    end
    universal = "#{DOCTOR_FIXTURES}/macos_universal/libnolvex.so"
    unless uptodate?(universal, thin)
      mkdir_p File.dirname(universal)
      sh tools.fetch("llvm-lipo"), "-create", *thin, "-output", universal
    end
  end
end
task "test:prepare" => "doctor:mach_o_fixtures"
