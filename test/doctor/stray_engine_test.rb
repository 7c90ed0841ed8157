# frozen_string_literal: true

require "test_helper"
require_relative "doctor_running"
require_relative "../support/gem_installing"

# Engines put where the extension never looks: the doctor names each place
# and where the file belongs, and a real require there indeed fails.
class StrayEngineTest < Minitest::Test
  include DoctorRunning

  # RubyGems' layout: the compiled extension in its own folder, apart from
  # the gem's; an application beside it.
  def setup
    @root = open_folder
    @gem = File.join(@root, "gems", "rubynxapi23-5.0.0")
    @extension_dir = Staging.stage(File.join(@root, "extensions", "x86_64-linux", "3.1.0", "rubynxapi23-5.0.0"),
                                   engine: nil)
    @app = File.join(@root, "app")
    FileUtils.mkdir_p([File.join(@gem, "lib"), File.join(@app, "vendor"), File.join(@app, "lib")])
    File.write(File.join(@app, "Gemfile"), "")
    @extension = File.join(@extension_dir, "rubynxapi23.so")
    @home = File.join(@extension_dir, "libnolvex.so")
  end

  def load_error(chdir)
    _, err, status = Open3.capture3(RbConfig.ruby, "-I", @extension_dir, "-e", 'require "rubynxapi23"', chdir: chdir)
    refute status.success?
    err[/Error loading "[^"]+"/]
  end

  # [what the doctor calls the place, folder, working folder, environment]
  def places
    [["the gem's folder", @gem, @app, {}],
     ["the gem's lib/", File.join(@gem, "lib"), @app, {}],
     ["the current folder", @app, @app, {}],
     ["the app's vendor/", File.join(@app, "vendor"), @app, {}],
     ["the app's lib/", File.join(@app, "lib"), @app, {}],
     ["the app's vendor/", File.join(@app, "vendor"), @root, { "BUNDLE_GEMFILE" => File.join(@app, "Gemfile") }]]
  end

  # The engine is kept in a folder of its own, the app's vendor/nolvex/,
  # and the gem built with that folder, the way it was installed.
  def install_commands(env)
    folder = File.join(@app, "vendor", "nolvex")
    if env.key?("BUNDLE_GEMFILE")
      ["bundle #{GemInstalling::BUNDLE_CONFIG.join(' ')} --local build.rubynxapi23 --with-nolvex-dir=#{folder}",
       "bundle pristine rubynxapi23"]
    else
      ["gem install --local PATH/rubynxapi23-5.0.0.gem -- --with-nolvex-dir=#{folder}"]
    end
  end

  def test_names_where_the_engine_was_left_and_where_it_belongs
    own = File.join(@app, "vendor", "nolvex")
    places.each do |label, dir, chdir, env|
      path = place("good", File.join(dir, "libnolvex.so"))
      out, status, printed = run_doctor("--extension", @extension, env: env, chdir: chdir)
      assert_equal 1, status, "#{label}: #{out}"
      assert_includes out, "- #{label}: #{path} loads:", out
      assert_includes out, "To do: keep it in a folder of its own: $ mkdir -p #{own} $ mv #{path} #{own} and", label
      assert_includes out, "(moved beside the extension, to #{@home}, it loads too, until a reinstall", label
      assert_includes out[/A require would fail.*/], "To do: use the file found in #{label}, #{path}: keep it"
      assert_equal ["mkdir -p #{own}", "mv #{path} #{own}", *install_commands(env)],
                   DoctorRunning.printed_commands(printed), label
      assert_equal "Error loading \"#{@home}\"", load_error(chdir), label

      # Moved as told, it is found there, and only the build is left to do.
      DoctorRunning.printed_commands(printed).first(2).each { |command| assert system(command), command }
      out, status, printed = run_doctor("--extension", @extension, env: env, chdir: chdir)
      assert_equal 1, status, "#{label}: #{out}"
      assert_includes out, "- the app's vendor/nolvex/: #{own}/libnolvex.so loads:", label
      assert_equal install_commands(env), DoctorRunning.printed_commands(printed), label
      File.unlink(File.join(own, "libnolvex.so"))
    end
  end

  def test_a_left_engine_that_would_not_load_either_is_mended_first
    path = place("elfclass32", File.join(@app, "libnolvex.so"))
    out, status = run_doctor("--extension", @extension, chdir: @app)
    assert_equal 1, status
    assert_includes out, "- the current folder: #{path} a 32-bit library"
    assert_includes out, "To do: first mend it (replace #{path} with the vendor's engine for 64-bit"
  end

  def test_none_is_reported_once_the_engine_is_in_place
    place("good", File.join(@app, "libnolvex.so"))
    place("good", @home)
    out, status = run_doctor("--extension", @extension, chdir: @app)
    assert_equal 0, status, out
    refute_includes out, "where the extension does not look"
  end

  # The loader reads LD_LIBRARY_PATH when the process starts: set from
  # Ruby, it reaches neither the loader nor a require.
  def test_a_library_path_set_inside_the_process_is_named_as_too_late
    found = File.dirname(fixture("good"))
    script = <<~RUBY
      ENV["LD_LIBRARY_PATH"] = ARGV[0]
      require "rubynxapi23/doctor"
      doctor = Rubynxapi23::Doctor.new(extension: ARGV[1])
      doctor.run
      begin
        require "rubynxapi23"
        puts "require: loaded"
      rescue LoadError
        puts "require: LoadError"
      end
      exit doctor.status
    RUBY
    out, status = Open3.capture2e({ "LD_LIBRARY_PATH" => nil }, RbConfig.ruby, "-I", @extension_dir, "-I", LIB,
                                  "-e", script, found, @extension)
    out = out.gsub(/\s+/, " ")
    assert_equal 1, status.exitstatus, out
    assert_includes out, "- LD_LIBRARY_PATH set inside the process: #{found}/libnolvex.so loads:"
    assert_includes out, "To do: set LD_LIBRARY_PATH=#{found} before the program starts"
    assert_includes out, "require: LoadError"
  end

  # An extension built with --with-nolvex-dir records the folder in its
  # RUNPATH: the engine belongs there, and is found there.
  def test_the_folder_chosen_at_install_is_where_the_engine_belongs
    lib = File.join(@root, "chosen", "lib")
    FileUtils.mkdir_p(lib)
    extension = File.join(lib, "rubynxapi23.so")
    FileUtils.cp(File.join(Staging::ROOT, "tmp/doctor/runpath_extension/lib/rubynxapi23.so"), extension)
    chosen = File.join(@root, "chosen", "engine")
    FileUtils.mkdir_p(chosen)
    stray = place("good", File.join(@app, "libnolvex.so"))
    out, status = run_doctor("--extension", extension, chdir: @app)
    assert_equal 1, status, out
    assert_includes out, "RUNPATH of rubynxapi23.so: #{lib}/../engine/libnolvex.so no file here"
    assert_includes out, "To do: move it into the folder chosen when the gem was installed: mv #{stray} " \
                         "#{chosen}/libnolvex.so"

    File.unlink(stray)
    out, = run_doctor("--extension", extension, chdir: @app)
    assert_includes out, "To do: put the vendor's libnolvex.so in #{chosen} (the folder chosen when the gem was " \
                         "installed, which a reinstall keeps) (beside the extension, at #{lib}/libnolvex.so, it " \
                         "loads too, until a reinstall removes it)"

    place("good", File.join(chosen, "libnolvex.so"))
    out, status = run_doctor("--extension", extension, chdir: @app)
    assert_equal 0, status, out
    assert_includes out, "A require would load #{lib}/../engine/libnolvex.so (through the library search"
  end
end
