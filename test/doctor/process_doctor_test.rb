# frozen_string_literal: true

require "test_helper"
require_relative "doctor_running"
require_relative "../../lib/rubynxapi23/doctor"

# rubynxapi23 doctor --pid judges the engine a running process has mapped,
# and exits by that alone: not by what a require would find on disk now.
class ProcessDoctorTest < Minitest::Test
  include DoctorRunning

  # Requires the extension from dir, then waits until its stdin closes.
  CHILD = <<~RUBY
    begin
      require "rubynxapi23"
    rescue LoadError
      nil
    end
    puts "ready"
    $stdout.flush
    $stdin.read
  RUBY

  def with_child(dir, script = CHILD)
    Open3.popen2(RbConfig.ruby, "-I", dir, "-e", script) do |stdin, stdout, waiter|
      assert_equal "ready\n", stdout.gets
      yield waiter.pid
    ensure
      stdin.close
    end
  end

  # Puts a file in place of the engine as deployments do: written aside,
  # then renamed over it.
  def replace(engine, name)
    aside = "#{engine}.new"
    FileUtils.cp(fixture(name), aside)
    File.chmod(0o644, aside)
    File.rename(aside, engine)
  end

  def test_judges_the_engine_the_process_has_mapped
    dir = Staging.stage(File.join(open_folder, "ext"), engine: nil)
    engine = place("good", File.join(dir, "libnolvex.so"))
    with_child(dir) do |pid|
      # Run from the checkout, whose own extension has no engine beside it.
      out, status = run_doctor("--pid", pid.to_s)
      assert_equal 0, status, out
      assert_includes out, "Extension: #{dir}/rubynxapi23.so"
      assert_includes out, "In process #{pid}: RubyNxApi is loaded, with the engine #{engine}"
      who = Process.euid.zero? ? "root" : "root and the user #{Etc.getpwuid(Process.euid).name}"
      assert_includes out, "Safety: only #{who} can change"
      refute_includes out, "not the one the process mapped"

      File.chmod(0o666, engine)
      out, status = run_doctor("--pid", pid.to_s)
      assert_equal 3, status, out
      assert_includes out, "To do: chmod go-w #{engine}"
      File.chmod(0o644, engine)

      # On disk now a file that would not load: the process still runs
      # the engine it mapped, and only a restart changes that.
      replace(engine, "text")
      out, status = run_doctor("--pid", pid.to_s)
      assert_equal 4, status, out
      assert_includes out, "A require would fail"
      assert_includes out, "The file at #{engine} is not the one the process mapped: it was replaced or removed " \
                           "since, and the process still runs the engine it loaded."
      assert_includes out, "To do: restart the process to load the file now there"

      replace(engine, "good")
      out, status = run_doctor("--pid", pid.to_s)
      assert_equal 4, status, out
      assert_includes out, "A require would load #{engine}"
    end
  end

  # [engine beside the extension, what the child runs, what is said]
  NO_ENGINE = [
    [nil, CHILD, "the extension is loaded, but no engine: its require raised the LoadError"],
    ["good", "puts 'ready'; $stdout.flush; $stdin.read", "RubyNxApi is not loaded"]
  ].freeze

  def test_a_process_without_an_engine
    NO_ENGINE.each do |engine, script, words|
      dir = Staging.stage(File.join(open_folder, "ext"), engine: nil)
      place(engine, File.join(dir, "libnolvex.so")) if engine
      with_child(dir, script) do |pid|
        out, status = run_doctor("--pid", pid.to_s, "--extension", File.join(dir, "rubynxapi23.so"))
        assert_equal 1, status, out
        assert_includes out, "In process #{pid}: #{words}"
        assert_includes out[/In process.*/], "To do:"
      end
    end
  end

  def test_a_process_that_is_gone
    pid = Process.spawn(RbConfig.ruby, "-e", "exit 0")
    Process.wait(pid)
    out, status = run_doctor("--pid", pid.to_s)
    assert_equal 2, status, out
    assert_includes out, "no process #{pid}"
  end

  # [arguments, exit status]
  USAGE = [[%w[--help], 0], [%w[doctor --help], 0], [[], 2], [%w[doctor --pid x], 2], [%w[cure], 2]].freeze

  def test_the_help_gives_every_exit_status
    USAGE.each do |args, status|
      out, err, exit_status = Open3.capture3(RbConfig.ruby, "-I", LIB, DOCTOR, *args)
      assert_equal status, exit_status.exitstatus, args.inspect
      text = (out + err).gsub(/\s+/, " ")
      next if args.include?("x")

      ["0 a require would load a working engine", "1 a require would not load a working engine",
       "2 usage error", "3 the engine loads, but others can change it",
       "4 --pid only: the engine file on disk was replaced"].each { |line| assert_includes text, line, args.inspect }
    end
  end

  # Where map_files/ cannot be read (it needs more rights than the memory
  # map), the device and inode the map gives stand in.
  def test_the_memory_map_numbers_stand_in_for_map_files
    file = fixture("good")
    stat = File.stat(file)
    device = [stat.dev_major, stat.dev_minor]
    image = Rubynxapi23::Doctor::ProcessImage.new(Process.pid)
    mapping = Rubynxapi23::Doctor::ProcessImage::Mapping
    # No mapping has that range: map_files/ has no such entry.
    assert image.same_file_on_disk?(mapping.new(file, device, stat.ino, "0-0"))
    refute image.same_file_on_disk?(mapping.new(file, device, stat.ino + 1, "0-0"))
    refute image.same_file_on_disk?(mapping.new(file, device.reverse.map(&:succ), stat.ino, "0-0"))
    refute image.same_file_on_disk?(mapping.new("#{file} (deleted)", device, stat.ino, "0-0"))
  end

  # The numbers read from a real process's map are those of the file.
  def test_reads_the_device_and_inode_of_the_mapped_engine
    dir = Staging.stage(File.join(open_folder, "ext"), engine: nil)
    engine = place("good", File.join(dir, "libnolvex.so"))
    with_child(dir) do |pid|
      mapped = Rubynxapi23::Doctor::ProcessImage.new(pid).engine
      stat = File.stat(engine)
      begin
        through_map = File.stat("/proc/#{pid}/map_files/#{mapped.range}")
        numbers = [[stat.dev_major, stat.dev_minor], stat.ino]
        if [through_map.dev, through_map.ino] == [stat.dev, stat.ino] && numbers != [mapped.device, mapped.inode]
          skip "this file system shows other numbers in the memory map than stat does (an overlay)"
        end
      rescue SystemCallError
        nil
      end
      assert_equal [engine, [stat.dev_major, stat.dev_minor], stat.ino], [mapped.file, mapped.device, mapped.inode]
    end
  end
end
