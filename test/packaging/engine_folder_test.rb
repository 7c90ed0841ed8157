# frozen_string_literal: true

require "test_helper"
require_relative "../support/gem_installing"
require "etc"
require "open3"
require_relative "../../lib/rubynxapi23/elf_file"

# The engine folder chosen at install time: gem install rubynxapi23 --
# --with-nolvex-dir=DIR. The extension then finds the engine in DIR with no
# LD_LIBRARY_PATH, and a rebuild of the installed gem keeps looking there.
class EngineFolderTest < Minitest::Test
  include GemInstalling

  EXTCONF = File.join(Staging::ROOT, "ext/rubynxapi23/extconf.rb")
  PROBE = 'require "rubynxapi23"; print RubyNxApi.callMethod("count", 1, 2), " ", ' \
          "$LOADED_FEATURES.grep(/rubynxapi23\\.so\\z/)[0]"

  # Bundler finds a cached gem by its file name.
  def spec_version
    Gem::Specification.load(File.join(Staging::ROOT, "rubynxapi23.gemspec")).version
  end

  def capture(env, *command, chdir: @dir)
    out, err, status = unbundled { Open3.capture3(env, *command, chdir: chdir) }
    [out, err, status]
  end

  def run!(env, *command, chdir: @dir)
    out, err, status = capture(env, *command, chdir: chdir)
    assert status.success?, "#{command.join(' ')} failed:\n#{out}\n#{err}"
    out
  end

  # The run path of a file as the loader reads it, less what the
  # interpreter's own link flags add (its libdir, for a Ruby built with a
  # shared libruby outside the default folders).
  def own_run_path(extension)
    elf = Rubynxapi23::ElfFile.new(extension)
    assert_empty elf.rpath, "written as RUNPATH, which LD_LIBRARY_PATH precedes"
    elf.runpath - [RbConfig::CONFIG["libdir"]]
  end

  # Each refused before anything is compiled, with what to give instead, as
  # the last line: mkmf's note on missing libraries does not follow it.
  def test_refuses_a_folder_the_loader_could_not_use_safely
    missing = File.join(@dir, "missing")
    colon = FileUtils.mkdir_p(File.join(@dir, "a:b")).first
    engine = File.join(FileUtils.mkdir_p(File.join(@dir, "engine")).first, "libnolvex.so")
    FileUtils.touch(engine)
    {
      "--with-nolvex-dir" => "--with-nolvex-dir needs the folder that holds libnolvex.so, such as " \
                             "--with-nolvex-dir=/opt/nolvex",
      "--with-nolvex-dir=" => "--with-nolvex-dir= is empty: give the folder that holds libnolvex.so",
      "--with-nolvex-dir=#{engine}" => "names a file: give the folder that holds it, " \
                                       "--with-nolvex-dir=#{File.dirname(engine)}",
      "--with-nolvex-dir=#{missing}" => "#{missing}: no such folder; create it first",
      "--with-nolvex-dir=#{colon}" => "a run path cannot hold a colon"
    }.each do |flag, expected|
      out, err, status = capture({}, RbConfig.ruby, EXTCONF, flag)
      refute status.success?, flag
      assert_equal "rubynxapi23: ", err.lines.last[0, 13], "#{flag}: the reason comes last:\n#{err}"
      assert_includes err.lines.last, expected, flag
      refute_includes err, "extconf.rb failed", flag
      refute_includes out, "checking for", "#{flag}: refused before any check"
    end
  end

  # RubyGems runs extconf inside the gem: a relative folder is resolved
  # where the user ran gem install, and the folder it suggests installs.
  def test_a_relative_folder_is_resolved_where_gem_install_ran
    user = FileUtils.mkdir_p(File.join(@dir, "user")).first
    FileUtils.mkdir_p(File.join(user, "nolvex"))
    FileUtils.cp(Staging.engine("stand_in"), File.join(user, "nolvex"))
    gem_file = File.join(@dir, "rubynxapi23.gem")
    run!({}, *GEM, "build", "rubynxapi23.gemspec", "--output", gem_file, chdir: Staging::ROOT)
    home = File.join(@dir, "home")
    env = { "GEM_HOME" => home, "GEM_PATH" => home, "LD_LIBRARY_PATH" => nil, "PWD" => user }
    install = [*GEM, "install", "--local", "--no-document", gem_file, "--"]
    reasons = {
      "nolvex" => "is a relative path, which the loader would take from each process's current folder: give it " \
                  "absolute, --with-nolvex-dir=#{user}/nolvex (nolvex from #{user}, where you ran this)",
      "nolvex/libnolvex.so" => "names a file, by a relative path: give the absolute folder that holds it, " \
                               "--with-nolvex-dir=#{user}/nolvex"
    }.map do |given, expected|
      out, err, status = capture(env, *install, "--with-nolvex-dir=#{given}", chdir: user)
      refute status.success?, given
      reason = (out + err)[/^(.*)\n+extconf failed/, 1]
      assert_equal "rubynxapi23: --with-nolvex-dir=#{given} #{expected}", reason, out + err
      reason
    end
    # Each suggests the same folder, the one that holds the engine.
    run!(env, *install, reasons.last[/--with-nolvex-dir=\S+\z/], chdir: user)
    count, = run!(env, RbConfig.ruby, "-e", PROBE, chdir: "/").split(" ", 2)
    assert_equal "3", count
  end

  def test_gem_install_with_an_engine_folder_finds_the_engine_there_and_a_rebuild_keeps_it
    gem_file = File.join(@dir, "rubynxapi23.gem")
    run!({}, *GEM, "build", "rubynxapi23.gemspec", "--output", gem_file, chdir: Staging::ROOT)
    home = File.join(@dir, "gem home")
    engines = FileUtils.mkdir_p(File.join(@dir, "nolvex engine")).first
    env = { "GEM_HOME" => home, "GEM_PATH" => home, "LD_LIBRARY_PATH" => nil,
            "MAKEFLAGS" => "-j#{[Etc.nprocessors, 4].min}" }
    run!(env, *GEM, "install", "--local", "--no-document", gem_file, "--", "--with-nolvex-dir=#{engines}")
    FileUtils.cp(Staging.engine("stand_in"), engines)

    # gem pristine builds the extension again from the cached gem, with the
    # flags of the install; so does every bundle install with the build
    # flags Bundler keeps.
    [nil, %w[pristine --extensions rubynxapi23]].each do |rebuild|
      run!(env, *GEM, *rebuild) if rebuild
      count, extension = run!(env, RbConfig.ruby, "-e", PROBE).split(" ", 2)
      assert_equal "3", count, "engine found in #{engines} after #{rebuild&.first || 'install'}"
      refute File.exist?(File.join(File.dirname(extension), "libnolvex.so")), "none beside the extension"
      assert_equal [engines], own_run_path(extension)
    end
  end

  # The folder as Bundler users give it: kept in the app's Bundler
  # configuration, handed to every build of the gem.
  def test_bundle_install_with_the_build_flag_finds_the_engine_there
    ruby_bundle = bundle_command
    gem_file = File.join(@dir, "rubynxapi23-#{spec_version}.gem")
    run!({}, *GEM, "build", "rubynxapi23.gemspec", "--output", gem_file, chdir: Staging::ROOT)
    app = bundler_app(gem_file)
    # Bundler's split and RubyGems' own of the build command disagree on
    # quoting (2.3): a folder for Bundler has no blank.
    engines = FileUtils.mkdir_p(File.join(@dir, "nolvex-engine")).first
    env = { "LD_LIBRARY_PATH" => nil, "MAKEFLAGS" => "-j#{[Etc.nprocessors, 4].min}" }
    run!(env, *ruby_bundle, *BUNDLE_CONFIG, "--local", "path", File.join(@dir, "bundle"), chdir: app)
    run!(env, *ruby_bundle, *BUNDLE_CONFIG, "--local", "build.rubynxapi23", "--with-nolvex-dir=#{engines}", chdir: app)
    run!(env, *ruby_bundle, "install", "--local", chdir: app)
    FileUtils.cp(Staging.engine("stand_in"), engines)
    count, extension = run!(env, *ruby_bundle, "exec", RbConfig.ruby, "-e", PROBE, chdir: app).split(" ", 2)
    assert_equal "3", count
    assert_equal [engines], own_run_path(extension)
  end
end
