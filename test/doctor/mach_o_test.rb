# frozen_string_literal: true

require "test_helper"
require "stringio"
require_relative "doctor_running"
require_relative "../../lib/rubynxapi23/doctor"

# A Mac's engine copied to Linux, read as macOS's loader reads it (built by
# the Rakefile with clang and ld64.lld), and what the doctor can and cannot
# tell on a system without /proc.
class MachOTest < Minitest::Test
  include DoctorRunning

  MachOFile = Rubynxapi23::MachOFile
  X86_64 = 0x0100_0007
  ARM64 = 0x0100_000C
  HOST = Rubynxapi23::ElfFile.new(File.realpath("/proc/self/exe")).machine_name

  def mach_o_fixture(name)
    path = fixture(name)
    skip "#{path} is not built: it needs clang, lld and llvm (bin/setup --all)" unless File.file?(path)
    path
  end

  # [fixture, description, processors of its slices]
  FILES = [
    ["macos_x86_64", "64-bit x86-64", [X86_64]],
    ["macos_arm64", "64-bit ARM64", [ARM64]],
    ["macos_universal", "universal: 64-bit x86-64 and 64-bit ARM64", [X86_64, ARM64]]
  ].freeze

  def test_reads_each_processors_library_and_its_entry
    FILES.each do |name, words, cpus|
      file = MachOFile.new(mach_o_fixture(name))
      assert_nil file.problem, name
      assert_equal words, file.describe, name
      assert_equal cpus, file.slices.map(&:cpu), name
      assert_equal cpus.size > 1, file.universal?, name
      file.slices.each do |slice|
        assert_equal [64, true, MachOFile::MH_DYLIB, "@rpath/libnolvex.so", "macOS", "11.0", []],
                     [slice.bits, slice.little_endian, slice.type, slice.install_name, slice.platform,
                      slice.minimum_os, slice.rpaths], name
        assert slice.symbol("_runMethod").exported, name
        # Defined, but hidden: no other image can bind to it.
        refute slice.symbol("_macOnlyHelper").exported, name
      end
    end
  end

  def test_a_file_cut_short_and_files_that_only_look_alike
    bytes = File.binread(mach_o_fixture("macos_universal"))
    # The second slice's header lies beyond the cut.
    cut = Tempfile.create("libnolvex") do |file|
      file.write(bytes.byteslice(0, 4096 + 64))
      file.flush
      MachOFile.new(file.path)
    end
    assert_equal "a Mach-O file cut short (copy the vendor's file again)", cut.problem

    # A Java class file begins as a universal file does; its version is no
    # count of slices.
    refute MachOFile.mach_o?("\xCA\xFE\xBA\xBE\x00\x00\x00\x34".b)
    assert MachOFile.mach_o?(bytes)
    refute MachOFile.mach_o?("\x7FELF\x02\x01\x01\x00".b)
  end

  def test_the_doctor_names_a_file_for_macos_beside_the_extension
    FILES.each do |name, words, _|
      dir = Staging.stage(open_folder, engine: nil)
      FileUtils.cp(mach_o_fixture(name), dir)
      text, status, out = run_doctor("--extension", File.join(dir, "rubynxapi23.so"))
      assert_equal 1, status, out
      assert_includes text, "1. beside the extension: #{dir}/libnolvex.so a Mach-O file for macOS (#{words}), not an " \
                            "ELF library for Linux", name
      todo = "To do: replace #{dir}/libnolvex.so with the vendor's libnolvex.so for Linux (64-bit #{HOST}, " \
             "little-endian): a file for macOS never loads here"
      assert_includes text, todo, name
    end
  end

  # A singleton method answering value while the block runs (Minitest's
  # stub moved to a gem of its own in Minitest 6, which not every
  # interpreter here has).
  def answering(object, name, value)
    original = object.method(name)
    object.singleton_class.send(:remove_method, name)
    object.define_singleton_method(name) { |*| value }
    yield
  ensure
    object.singleton_class.send(:remove_method, name)
    object.define_singleton_method(name, original)
  end

  def test_without_proc_it_says_what_it_cannot_tell
    answering(Rubynxapi23::Doctor::ProcessImage, :proc?, false) do
      out = StringIO.new
      doctor = Rubynxapi23::Doctor.new(pid: Process.pid, out: out)
      refute doctor.run
      assert_equal Rubynxapi23::Doctor::USAGE, doctor.status
      assert_equal "rubynxapi23 doctor: --pid reads the process's memory map from /proc, which this system does not " \
                   "have (macOS has none): without --pid, the doctor judges what a require would load",
                   out.string.gsub(/\s+/, " ").strip

      out = StringIO.new
      Rubynxapi23::Doctor.new(extension: File.join(open_folder, "rubynxapi23.so"), out: out).run
      assert_includes out.string.gsub(/\s+/, " "),
                      "In this process: not known (the memory map is read from /proc, which this system does not have)"
    end
  end

  # What the doctor says of the file beside the extension when this Ruby
  # is a Mach-O program: here one of the fixtures stands for the Mac's
  # Ruby (for x86-64), and no /proc is read.
  MAC = {
    "macos_universal" => [0, "loads: runMethod is exported for x86-64 (its dependencies are not checked", nil],
    "macos_x86_64" => [0, "loads: runMethod is exported for x86-64", nil],
    "macos_arm64" => [1, "a library for 64-bit ARM64; this Ruby is x86-64 (dyld says \"incompatible architecture\")",
                      "replace {path} with the vendor's libnolvex.so for macOS (64-bit x86-64, macOS)"],
    "good" => [1, "an ELF library for Linux, not a Mach-O library for macOS",
               "replace {path} with the vendor's libnolvex.so for macOS (64-bit x86-64, macOS)"]
  }.freeze

  def test_on_a_mac_the_file_beside_the_extension_is_read_as_dyld_reads_it
    ruby = mach_o_fixture("macos_x86_64")
    MAC.each do |name, (status, words, todo)|
      dir = open_folder
      FileUtils.cp(fixture(name), dir)
      path = File.join(dir, "libnolvex.so")
      out = StringIO.new
      doctor = nil
      answering(Rubynxapi23::Doctor::ProcessImage, :proc?, false) do
        answering(RbConfig, :ruby, ruby) do
          doctor = Rubynxapi23::Doctor.new(extension: File.join(dir, "rubynxapi23.bundle"), environment: {}, out: out)
          doctor.run
        end
      end
      text = out.string.gsub(/\s+/, " ")
      assert_includes text, "1. beside the extension: #{path} #{words}", name
      assert_includes text, todo.sub("{path}", path), name if todo
      assert_includes text, Rubynxapi23::Doctor::MacHost::NOT_FOLLOWED, name
      refute_match(/(?<!DY)LD_LIBRARY_PATH/, text, name)
      assert_equal status, doctor.status, text
    end
  end
end
