# frozen_string_literal: true

require "test_helper"
require_relative "../support/gem_installing"
require "etc"
require "open3"

# The path a user takes: build the gem, install it into an empty GEM_HOME
# (which compiles the extension), read from the LoadError where the engine
# belongs, put it there and require again.
class GemInstallTest < Minitest::Test
  include GemInstalling

  def run!(env, *command, chdir: Staging::ROOT)
    out, err, status = unbundled { Open3.capture3(env, *command, chdir: chdir) }
    assert status.success?, "#{command.join(' ')} failed:\n#{out}\n#{err}"
    out
  end

  # What rake compile does: build in tmp/ from sources reached through a
  # relative path, then make install into lib/, in a checkout whose path has
  # a space. What it installs must be the working extension.
  def test_rake_compile_in_a_checkout_below_a_path_with_a_space
    top = FileUtils.mkdir_p(File.join(@dir, "check out")).first
    spec = Gem::Specification.load(File.join(Staging::ROOT, "rubynxapi23.gemspec"))
    tasks = ["Rakefile", *Dir.glob("rakelib/**/*.{rake,rb}", base: Staging::ROOT)]
    [*tasks, "rubynxapi23.gemspec", *spec.files].each do |file|
      FileUtils.mkdir_p(File.join(top, File.dirname(file)))
      FileUtils.cp(File.join(Staging::ROOT, file), File.join(top, file))
    end
    run!({ "MAKEFLAGS" => "-j#{Etc.nprocessors}" }, RbConfig.ruby, "-S", "rake", "compile", chdir: top)
    lib = File.join(top, "lib")
    FileUtils.cp(Staging.engine("stand_in"), lib)
    probe = 'require "rubynxapi23"; print RubyNxApi.callMethod("count", 1, 2)'
    assert_equal "3", run!({ "LD_LIBRARY_PATH" => nil }, RbConfig.ruby, "-I", lib, "-e", probe, chdir: @dir)
  end

  def test_the_gem_installs_compiles_and_finds_the_engine_where_the_message_says
    gem_file = File.join(@dir, "rubynxapi23.gem")
    run!({}, *GEM, "build", "rubynxapi23.gemspec", "--output", gem_file)
    files = run!({}, RbConfig.ruby, "-rrubygems/package", "-e", "puts Gem::Package.new(ARGV[0]).contents",
                 gem_file).lines.map(&:chomp)
    assert_includes files, "ext/rubynxapi23/extconf.rb"
    assert_includes files, "LICENSE"
    assert_includes files, "sig/rubynxapi23.rbs"
    assert_includes files, "ext/rubynxapi23/include/nolvex_engine.md", "the engine writer's guide beside the header"
    assert_empty files.grep(%r{libnolvex|\.so\z|\Atest/|\Aexamples/engine/}), "no engine, test or demonstration engine"

    # A space in the path: every flag and search path of the build must hold.
    home = File.join(@dir, "gem home")
    env = { "GEM_HOME" => home, "GEM_PATH" => home, "LD_LIBRARY_PATH" => nil }
    run!(env, *GEM, "install", "--local", "--no-document", gem_file)

    # The child interpolates, not this process.
    # rubocop:disable Lint/InterpolationCheck
    probe = 'begin; require "rubynxapi23"; print "loaded #{RubyNxApi::Id}"; ' \
            "rescue LoadError => e; print e.message; end"
    # rubocop:enable Lint/InterpolationCheck
    message = run!(env, RbConfig.ruby, "-e", probe, chdir: @dir)
    candidate = message[/\AError loading "([^"]+)" : /, 1]
    refute_nil candidate, message
    FileUtils.cp(Staging.engine("stand_in"), candidate)
    assert_equal "loaded Nolvex Ruby API", run!(env, RbConfig.ruby, "-e", probe, chdir: @dir)
  end
end
