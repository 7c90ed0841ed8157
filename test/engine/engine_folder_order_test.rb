# frozen_string_literal: true

require "test_helper"
require "open3"

# Where an extension told its engine's folder at build time (as macOS's
# builds are, where dlopen reads no run path for a bare name) finds the
# engine: beside itself first, then in that folder, then through the bare
# name's search; the LoadError still tells of the first place. Built by the
# Rakefile from the same objects, with the loader compiled as on a Mac.
class EngineFolderOrderTest < Minitest::Test
  EXTENSION = Dir[File.join(Staging::BUILD, "ext", "*", "rubynxapi23", "#{RUBY_VERSION}-engine-folder",
                            "rubynxapi23.#{RbConfig::CONFIG['DLEXT']}")].first
  FOLDER = File.join(Staging::BUILD, "engine_folder", "engines")
  PROBE = <<~'RUBY'
    require "rubynxapi23/doctor"
    begin
      require "rubynxapi23"
      print "loaded #{RubyNxApi.callMethod('count', 1)} from #{Rubynxapi23::Doctor.mapped_engine.first}"
    rescue LoadError => e
      print "LoadError:#{e.message}"
    end
  RUBY

  def setup
    assert EXTENSION, "rake test:prepare builds the extension told its engine's folder"
    @dir = File.realpath(Dir.mktmpdir("rubynxapi23-folder-order"))
    FileUtils.cp(EXTENSION, @dir)
    FileUtils.rm_rf(FOLDER)
    FileUtils.mkdir_p(FOLDER)
  end

  def teardown
    FileUtils.rm_rf([@dir, FOLDER])
  end

  def place(engine, dir)
    FileUtils.cp(Staging.engine(engine), File.join(dir, "libnolvex.so"))
  end

  def probe(library_path: nil)
    out, err, status = Open3.capture3({ "LD_LIBRARY_PATH" => library_path }, RbConfig.ruby, "-I", @dir,
                                      "-I", File.join(Staging::ROOT, "lib"), "-e", PROBE)
    assert status.success?, err
    out
  end

  def test_the_folder_comes_after_the_extensions_own
    place("stand_in", FOLDER)
    assert_equal "loaded 2 from #{FOLDER}/libnolvex.so", probe

    place("stand_in", @dir)
    assert_equal "loaded 2 from #{@dir}/libnolvex.so", probe
  end

  def test_the_folder_comes_before_the_library_search
    searched = File.dirname(Staging.engine("stand_in"))
    assert_equal "loaded 2 from #{searched}/libnolvex.so", probe(library_path: searched)

    # A library there that is not the engine stops the search, as one
    # the search finds first does; the message names the first place.
    place("no_entry", FOLDER)
    candidate = "#{@dir}/libnolvex.so"
    assert_equal "LoadError:Error loading \"#{candidate}\" : #{FOLDER}/libnolvex.so: undefined symbol: runMethod\n",
                 probe(library_path: searched)
  end
end
