# frozen_string_literal: true

require "test_helper"
require "open3"
require_relative "doctor_running"
require_relative "../../lib/rubynxapi23/elf_file"

# The doctor against libraries with one fault each (built by the Rakefile),
# placed beside a staged extension or on LD_LIBRARY_PATH. What it predicts
# is checked against what a require really does in the same place, and it
# must name the fault, exit 0 only when a working engine would load, need
# no other program and run no engine code.
class DoctorTest < Minitest::Test
  FIXTURES = DoctorRunning.fixtures
  LIB = File.join(Staging::ROOT, "lib")
  DOCTOR = File.join(Staging::ROOT, "exe/rubynxapi23")
  HOST = Rubynxapi23::ElfFile.new(File.realpath("/proc/self/exe")).machine_name

  # [exit status, what it says of the file, what it says to do]
  BESIDE = {
    "good" => [0, "loads: runMethod is exported and every dependency is found", nil],
    "empty" => [1, "an empty file, not a library", "copy the vendor's libnolvex.so to {path} again"],
    "text" => [1, "not an ELF file: it is text, beginning \"This is the engine",
               "copy the vendor's libnolvex.so to {path}"],
    "archive" => [1, "an archive (a static library), not a shared library", "copy the vendor's libnolvex.so"],
    "zip" => [1, "a zip archive, not a library: unpack it, and use the libnolvex.so it holds",
              "unpack the zip archive the vendor sent, and put the libnolvex.so it holds at {path}"],
    "tar_gz" => [1, "a gzip-compressed tar archive, not a library: unpack it",
                 "unpack the gzip-compressed tar archive the vendor sent"],
    "directory" => [1, "a directory, not a file", "move the directory {path} away"],
    "elfclass32" => [1, "a 32-bit library; this Ruby is 64-bit", "replace {path} with the vendor's engine for 64-bit"],
    "aarch64" => [1, "a library for AArch64; this Ruby is #{HOST}",
                  "replace {path} with the vendor's engine for 64-bit"],
    "no_entry" => [1, "runMethod is not exported: the file defines none",
                   "replace {path} with the vendor's libnolvex.so"],
    "hidden_entry" => [1, "runMethod is in the file but hidden, not exported",
                       "rebuild the engine with runMethod marked NOLVEX_EXPORT"],
    "cxx_entry" => [1, "runMethod has C++ linkage (_Z9runMethod", "rebuild the engine with runMethod declared extern"],
    "missing_dependency" => [1, "a dependency is not found: libnxdoctorgone.so",
                             "install the package that provides libnxdoctorgone.so"],
    "undefined_symbol" => [1, "it needs functions that no library it loads defines: doctorAbsentFunction (what ldd -r",
                           "do not deploy {path}"]
  }.freeze

  def fixture_dir(name)
    File.join(FIXTURES, name)
  end

  def setup
    @dirs = []
    # No other program is at hand: the doctor reads the files itself.
    @empty_path = Dir.mktmpdir("rubynxapi23-nopath")
    @dirs << @empty_path
  end

  def teardown
    @dirs.each { |dir| FileUtils.rm_rf(dir) }
  end

  # An extension staged with the fixture beside it (none for nil).
  def stage(beside)
    dir = Staging.stage(Dir.mktmpdir("rubynxapi23-doctor"), engine: nil)
    @dirs << dir
    if beside == "directory"
      FileUtils.mkdir(File.join(dir, "libnolvex.so"))
    elsif beside
      FileUtils.cp(File.join(fixture_dir(beside), "libnolvex.so"), dir)
    end
    dir
  end

  def environment(search)
    { "LD_LIBRARY_PATH" => search.map { |name| fixture_dir(name) }.join(":"), "DOCTOR_FIXTURE_ANNOUNCE" => "1" }
  end

  # [output, exit status] of the doctor for the extension in dir.
  def doctor(dir, search)
    out, err, status = Open3.capture3(environment(search).merge("PATH" => @empty_path),
                                      RbConfig.ruby, "-I", dir, "-I", LIB, DOCTOR, "doctor")
    refute_match(/fixture engine code ran/, err)
    assert_includes out, "Extension: #{dir}/rubynxapi23.so"
    # Long lines are wrapped: the words are compared as one line.
    [out.gsub(/\s+/, " "), status.exitstatus]
  end

  # What a require there really loads: the engine's path, or the LoadError.
  def required(dir, search)
    out, err, status = Open3.capture3(environment(search), RbConfig.ruby, "-I", dir, "-I", LIB, "-e", <<~RUBY)
      require "rubynxapi23/doctor"
      begin
        require "rubynxapi23"
      rescue LoadError => e
        abort e.message
      end
      puts Rubynxapi23::Doctor.mapped_engine.first
    RUBY
    assert_match(/fixture engine code ran/, err) if status.success?
    status.success? ? out.chomp : nil
  end

  def assert_same_path(expected, actual, message = nil)
    expected.nil? ? assert_nil(actual, message) : assert_equal(expected, actual, message)
  end

  def assert_prediction_holds(out, dir, search)
    assert_same_path required(dir, search), out[/A require would (?:succeed and )?load (\S+)/, 1], out
  end

  def test_names_the_fault_of_each_file_beside_the_extension_and_what_to_do
    BESIDE.each do |name, (status, words, todo)|
      next if name == "aarch64" && HOST == "AArch64"

      dir = stage(name)
      out, exit_status = doctor(dir, [])
      row = "1. beside the extension: #{dir}/libnolvex.so #{words}"
      assert_includes out, row, name
      if todo
        todo = todo.sub("{path}", "#{dir}/libnolvex.so")
        assert_match(/#{Regexp.escape(row)}.*?To do: #{Regexp.escape(todo)}/, out, name)
        # The summary ends with the same instruction.
        assert_match(/A require would .*To do: #{Regexp.escape(todo)}/, out, name)
      end
      assert_equal status, exit_status, "#{name}:\n#{out}"
      assert_prediction_holds(out, dir, [])
    end
  end

  # Said plainly, not as a pointer to a row: the require succeeds, and the
  # process dies at the first call.
  def test_an_engine_lacking_a_function_is_said_to_end_the_process_at_the_first_call
    dir = stage("undefined_symbol")
    out, status = doctor(dir, [])
    assert_equal 1, status
    assert_includes out, "A require would succeed and load #{dir}/libnolvex.so (beside the extension), but the " \
                         "process would then die at the first call that needs a missing function"
    assert_includes out, "exit status 127"
    refute_match(/above/, out[/A require would.*/m])
    assert_equal "#{dir}/libnolvex.so", required(dir, [])
    # The fixture calls the missing function when the engine gets 99 arguments.
    _, err, status = Open3.capture3(RbConfig.ruby, "-I", dir, "-e",
                                    'require "rubynxapi23"; RubyNxApi.callMethod("x", *Array.new(98, 1))')
    assert_equal 127, status.exitstatus, err
    assert_includes err, "symbol lookup error: #{dir}/libnolvex.so: undefined symbol: doctorAbsentFunction"
  end

  # [beside, LD_LIBRARY_PATH, exit status, the engine that loads, words]
  SEARCH = [
    [nil, [], 1, nil, "the library search finds no loadable libnolvex.so"],
    [nil, %w[good], 0, "good", "through the library search"],
    ["text", %w[good], 0, "good", "the file beside the extension is not used"],
    ["aarch64", %w[elfclass32 good], 0, "good", "the library search passes over it"],
    [nil, %w[text good], 1, nil, "the library search stops at 2. #{FIXTURES}/text/libnolvex.so"],
    [nil, %w[missing_dependency good], 1, nil, "a dependency is not found"],
    [nil, %w[no_entry good], 1, nil, "exports no runMethod"]
  ].freeze

  def test_follows_the_library_search_as_the_loader_does
    SEARCH.each do |beside, search, status, engine, words|
      # On such a host that fixture is a library of its own processor.
      next if beside == "aarch64" && HOST == "AArch64"

      dir = stage(beside)
      out, exit_status = doctor(dir, search)
      label = "#{beside.inspect} then #{search.inspect}"
      assert_equal status, exit_status, "#{label}:\n#{out}"
      assert_includes out, words, label
      assert_includes out, "LD_LIBRARY_PATH: #{fixture_dir(search.first)}/libnolvex.so" unless search.empty?
      assert_same_path(engine && File.join(fixture_dir(engine), "libnolvex.so"), out[/A require would load (\S+)/, 1])
      assert_prediction_holds(out, dir, search)
    end
  end

  # A file under the engine's name that is no engine, in a folder on
  # LD_LIBRARY_PATH: the folder is dropped from the variable with the
  # command printed, and the search then goes on past it.
  def test_a_folder_on_the_library_path_without_the_engine_is_dropped_from_it
    dir = stage(nil)
    [[%w[text good], "export LD_LIBRARY_PATH=#{fixture_dir('good')}", 0],
     [%w[no_entry], "unset LD_LIBRARY_PATH", 1]].each do |search, command, status|
      out, exit_status = doctor(dir, search)
      assert_equal 1, exit_status, out
      assert_includes out, "To do: the folder #{fixture_dir(search.first)} is on LD_LIBRARY_PATH, and the " \
                           "libnolvex.so in it is not the engine: drop the folder from the variable", search.inspect
      printed, = Open3.capture2(environment(search), RbConfig.ruby, "-I", dir, "-I", LIB, DOCTOR, "doctor")
      assert_equal [command], DoctorRunning.printed_commands(printed)

      after, after_status = Open3.capture2e(environment(search), "/bin/sh", "-c", "#{command} && exec \"$@\"", "sh",
                                            RbConfig.ruby, "-I", dir, "-I", LIB, DOCTOR, "doctor")
      assert_equal status, after_status.exitstatus, after
      refute_includes after, "#{fixture_dir(search.first)}/libnolvex.so", search.inspect
    end
  end

  # Asked from inside a program, and about a running one by its pid.
  def test_tells_which_engine_a_process_has_loaded
    dir = stage("good")
    script = <<~RUBY
      require "rubynxapi23"
      require "rubynxapi23/doctor"
      Rubynxapi23::Doctor.new.run
      $stdout.flush
      $stdin.read
    RUBY
    Open3.popen3(environment([]), RbConfig.ruby, "-I", dir, "-I", LIB, "-e", script) do |stdin, stdout, _, waiter|
      own = stdout.gets("In this process: ").to_s + stdout.gets.to_s
      assert_includes own, "In this process: RubyNxApi is loaded, with the engine #{dir}/libnolvex.so"
      out, = Open3.capture2(RbConfig.ruby, "-I", LIB, DOCTOR, "doctor", "--extension", "#{dir}/rubynxapi23.so",
                            "--pid", waiter.pid.to_s)
      assert_includes out, "In process #{waiter.pid}: RubyNxApi is loaded, with the engine #{dir}/libnolvex.so"
      stdin.close
    end
    out, = Open3.capture2(RbConfig.ruby, "-I", LIB, DOCTOR, "doctor", "--extension", "#{dir}/rubynxapi23.so")
    assert_includes out, "In this process: RubyNxApi is not loaded"
  end

  # A word the doctor does not know is refused, not passed over: judging
  # without it would answer another question.
  def test_refuses_words_it_does_not_take
    [%w[extra], %w[--extension /nowhere/rubynxapi23.so later], %w[--pid]].each do |words|
      out, err, status = Open3.capture3(RbConfig.ruby, "-I", LIB, DOCTOR, "doctor", *words)
      assert_equal 2, status.exitstatus, words.inspect
      assert_empty out, words.inspect
      assert_match(/\Arubynxapi23: .*(?:no such word: #{words.last}|missing argument: --pid)$/, err, words.inspect)
    end
  end

  # A path the extension cannot hold is never opened; the search still is.
  def test_a_path_too_long_for_the_extension
    root = Dir.mktmpdir("rubynxapi23-doctor")
    @dirs << root
    deep = File.join(root, Array.new(5, "d" * 200))
    FileUtils.mkdir_p(deep)
    dir = Staging.stage(deep, engine: nil)
    FileUtils.cp(File.join(fixture_dir("good"), "libnolvex.so"), dir)
    [[[], 1], [%w[good], 0]].each do |search, status|
      out, exit_status = doctor(dir, search)
      assert_equal status, exit_status, out
      assert_includes out, "longer than the extension holds: it never opens it"
      assert_includes out, "To do: install the gem, or place the extension, in a folder with a shorter path"
      assert_prediction_holds(out, dir, search)
    end
  end
end
