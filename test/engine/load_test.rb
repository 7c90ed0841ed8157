# frozen_string_literal: true

require "test_helper"
require "open3"

# Each scenario requires the extension in a fresh interpreter, from a
# directory that holds a copy of it and the engine variant under test.
class LoadTest < Minitest::Test
  PROBE = <<~'RUBY'
    begin
      require "rubynxapi23"
      print "loaded #{RubyNxApi::MajorVer}.#{RubyNxApi::MinorVer} #{RubyNxApi.callMethod('count', 1)}"
    rescue LoadError => e
      print "LoadError:" + e.message + "|defined:" + defined?(RubyNxApi).inspect
    end
  RUBY

  def setup
    @root = File.realpath(Dir.mktmpdir("rubynxapi23-load"))
  end

  def teardown
    FileUtils.rm_rf(@root)
  end

  def run_ruby(dir, script, *args, env: {})
    out, err, status = Open3.capture3({ "LD_LIBRARY_PATH" => nil }.merge(env), RbConfig.ruby, "-I", dir, "-e", script,
                                      *args)
    assert status.success?, "ruby failed: #{err}"
    out
  end

  def probe(dir, env = {})
    run_ruby(dir, PROBE, env: env)
  end

  def missing_text(path)
    "#{path}: cannot open shared object file: No such file or directory"
  end

  def test_engine_beside_the_extension
    dir = Staging.stage(File.join(@root, "ext"))
    assert_equal "loaded 5.0 2", probe(dir)
  end

  def test_engine_only_on_the_library_search_path
    dir = Staging.stage(File.join(@root, "ext"), engine: nil)
    assert_equal "loaded 5.0 2", probe(dir, "LD_LIBRARY_PATH" => File.dirname(Staging.engine("stand_in")))
  end

  def test_engine_missing_everywhere
    dir = Staging.stage(File.join(@root, "ext"), engine: nil)
    candidate = "#{dir}/libnolvex.so"
    assert_equal "LoadError:Error loading \"#{candidate}\" : #{missing_text(candidate)}\n|defined:nil", probe(dir)
  end

  def test_a_library_without_the_entry
    dir = Staging.stage(File.join(@root, "ext"), engine: "no_entry")
    candidate = "#{dir}/libnolvex.so"
    assert_equal "LoadError:Error loading \"#{candidate}\" : #{candidate}: undefined symbol: runMethod\n|defined:nil",
                 probe(dir)
  end

  # The fallback found a library that is not the engine: the message still
  # names the place beside the extension.
  def test_a_library_without_the_entry_found_by_the_search
    dir = Staging.stage(File.join(@root, "ext"), engine: nil)
    candidate = "#{dir}/libnolvex.so"
    out = probe(dir, "LD_LIBRARY_PATH" => File.dirname(Staging.engine("no_entry")))
    assert_equal "LoadError:Error loading \"#{candidate}\" : " \
                 "#{Staging.engine('no_entry')}: undefined symbol: runMethod\n|defined:nil", out
  end

  # The message shows each "%" as "#"; LoadError#path names the real file.
  def test_a_percent_sign_in_the_path_shows_as_a_hash_sign_and_the_path_is_kept
    dir = Staging.stage(File.join(@root, "50%off"), engine: nil)
    shown = "#{@root}/50#off/libnolvex.so"
    assert_equal "LoadError:Error loading \"#{shown}\" : #{missing_text(shown)}\n|defined:nil", probe(dir)
    path = 'begin; require "rubynxapi23"; rescue LoadError => e; print e.path; end'
    assert_equal "#{dir}/libnolvex.so", run_ruby(dir, path)
  end

  def test_a_space_in_the_path
    dir = Staging.stage(File.join(@root, "with space", "ext"))
    assert_equal "loaded 5.0 2", probe(dir)
  end

  # A library that is not the engine is closed again: once the right file
  # is put in its place, requiring again in the same process loads it.
  def test_a_require_after_replacing_a_library_without_the_entry_loads_the_new_file
    dir = Staging.stage(File.join(@root, "ext"), engine: "no_entry")
    script = <<~RUBY
      begin
        require "rubynxapi23"
      rescue LoadError => e
        print "first: ", e.message[/undefined symbol: \\w+/], "|"
      end
      File.rename(ARGV[0], "#{dir}/libnolvex.so")
      require "rubynxapi23"
      print "then loaded ", RubyNxApi.callMethod("count", 1)
    RUBY
    replacement = File.join(@root, "replacement.so")
    FileUtils.cp(Staging.engine("stand_in"), replacement)
    assert_equal "first: undefined symbol: runMethod|then loaded 2", run_ruby(dir, script, replacement)
  end

  # A candidate path too long for the loader's buffer is never cut and
  # opened: here the cut path, ".../libnolvex", names a real engine, which
  # must not be loaded in place of the one the message names.
  def test_a_path_too_long_to_hold_is_not_opened
    deep = File.join(@root, *nested_names(1023 - "/libnolvex".size - @root.size))
    dir = Staging.stage(deep, engine: nil)
    FileUtils.cp(Staging.engine("stand_in"), File.join(dir, "libnolvex"))
    message = "Error loading \"#{deep}/libnolvex\" : File name too long\n"[0, 1023]
    assert_equal "LoadError:#{message}|defined:nil", probe(dir)
    assert_equal "loaded 5.0 2", probe(dir, "LD_LIBRARY_PATH" => File.dirname(Staging.engine("stand_in")))
  end

  # Directory names that, each behind a "/", add up to exactly length bytes.
  def nested_names(length)
    names = []
    while length > 203
      names << ("d" * 200)
      length -= 201
    end
    names << ("e" * (length - 1))
  end
end
