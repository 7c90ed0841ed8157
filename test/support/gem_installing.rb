# frozen_string_literal: true

require "fileutils"
require "rbconfig"
require "tmpdir"
require_relative "staging"

# Tests that build and install the gem as a user does, with this
# interpreter's own RubyGems (the first gem on PATH may belong to another
# Ruby, which would build the extension for itself), into a folder of
# their own, and outside the bundle that `bundle exec` sets up for the
# suite, which knows nothing of an empty GEM_HOME.
module GemInstalling
  # As the gem command runs it: older RubyGems ends a failed install with
  # an exception whose exit status, uncaught, would be 0.
  GEM = [RbConfig.ruby, "-e", <<~RUBY.tr("\n", ";"), "--"].freeze
    require "rubygems/gem_runner"
    begin
      Gem::GemRunner.new.run(ARGV.dup)
    rescue Gem::SystemExitException => e
      exit e.exit_code
    end
  RUBY

  # How the Bundler this Ruby runs sets a setting: Bundler 1 (Ruby 2.6's
  # own) has no "set", and would take it for the setting's name.
  BUNDLE_CONFIG = begin
    bundler = Gem::Specification.find_by_name("bundler").version
    bundler < Gem::Version.new("2") ? %w[config] : %w[config set]
  rescue Gem::MissingSpecError
    %w[config set]
  end

  def setup
    # The compiler that gem install runs would inherit the checker's preload.
    skip "not under a memory checker" if Staging::SANITIZED || ENV["RUBYNXAPI23_UNDER_VALGRIND"]
    @dir = Dir.mktmpdir("rubynxapi23-gem")
  end

  def teardown
    FileUtils.rm_rf(@dir) if @dir
  end

  # This Ruby's bundle command, or a skip where Bundler is not installed.
  def bundle_command
    [RbConfig.ruby, Gem.bin_path("bundler", "bundle")]
  rescue Gem::Exception
    skip "Bundler is not installed"
  end

  # An app of a user's: a Gemfile naming the gem, found in vendor/cache.
  def bundler_app(gem_file)
    app = File.join(@dir, "app")
    FileUtils.mkdir_p(File.join(app, "vendor", "cache"))
    FileUtils.cp(gem_file, File.join(app, "vendor", "cache", File.basename(gem_file)))
    File.write(File.join(app, "Gemfile"), "gem \"rubynxapi23\"\n")
    app
  end

  def unbundled(&block)
    defined?(Bundler) ? Bundler.with_unbundled_env(&block) : yield
  end

  # For tests that install the gem again and again to follow a user's
  # commands: under an emulated processor each build takes minutes, and
  # the build itself is proven there by the packaging tests.
  def skip_when_emulated
    skip "the matrix's row emulates this processor" if ENV["RUBYNXAPI23_MATRIX_EMULATED"] == "1"
  end
end
