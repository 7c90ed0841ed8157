# frozen_string_literal: true

require "test_helper"
require_relative "../support/gem_installing"
require "etc"
require "open3"
require "shellwords"
require_relative "doctor_running"

# The doctor of an installed gem, with the engine in the app's
# vendor/nolvex/ and the gem built without that folder: every command it
# prints is run as printed, offline, with only the gem file at hand, until
# it finds nothing left to do. It asks for nothing already done.
class InstallCommandsTest < Minitest::Test
  include GemInstalling

  # A download attempt fails at once instead of reaching a network.
  OFFLINE = { "http_proxy" => "http://127.0.0.1:9", "https_proxy" => "http://127.0.0.1:9",
              "HTTP_PROXY" => "http://127.0.0.1:9", "HTTPS_PROXY" => "http://127.0.0.1:9" }.freeze
  PROBE = 'require "rubynxapi23"; print RubyNxApi.callMethod("count", 1, 2)'

  def setup
    super
    skip_when_emulated
    @app = FileUtils.mkdir_p(File.join(@dir, "app", "vendor", "nolvex")).first.delete_suffix("/vendor/nolvex")
    @folder = File.join(@app, "vendor", "nolvex")
    FileUtils.cp(Staging.engine("stand_in"), @folder)
    File.chmod(0o644, File.join(@folder, "libnolvex.so"))
    @version = Gem::Specification.load(File.join(Staging::ROOT, "rubynxapi23.gemspec")).version
    @env = OFFLINE.merge("HOME" => FileUtils.mkdir_p(File.join(@dir, "home")).first, "LD_LIBRARY_PATH" => nil,
                         "PATH" => "#{shims}:#{ENV.fetch('PATH')}", "MAKEFLAGS" => "-j#{[Etc.nprocessors, 4].min}")
  end

  # ruby, gem and bundle as the commands name them, for this interpreter:
  # the first on PATH may belong to another Ruby (the doctor's own command
  # starts with "#!/usr/bin/env ruby").
  def shims
    dir = FileUtils.mkdir_p(File.join(@dir, "shims")).first
    { "ruby" => [RbConfig.ruby], "gem" => GEM, "bundle" => [RbConfig.ruby, bundler] }.each do |name, command|
      next unless command.last

      File.write(File.join(dir, name), "#!/bin/sh\nexec #{command.shelljoin} \"$@\"\n")
      File.chmod(0o755, File.join(dir, name))
    end
    dir
  end

  def bundler
    Gem.bin_path("bundler", "bundle")
  rescue Gem::Exception
    nil
  end

  def run!(*command, env: @env, chdir: @app)
    out, status = unbundled { Open3.capture2e(env, *command, chdir: chdir) }
    assert status.success?, "#{command.join(' ')} failed:\n#{out}"
    out
  end

  def build_gem(target)
    run!(*GEM, "build", "rubynxapi23.gemspec", "--output", target, chdir: Staging::ROOT)
    target
  end

  # [output, exit status, the commands it prints]
  def doctor(*command)
    out, status = unbundled { Open3.capture2e(@env, *command, "doctor", chdir: @app) }
    [out, status.exitstatus, DoctorRunning.printed_commands(out)]
  end

  # Runs each command as printed, in the shell, where the user asked.
  def run_printed(commands)
    commands.each { |command| run!("/bin/sh", "-c", command) }
  end

  # A setting the build never saw: the doctor names it and gives only the
  # command that applies it, after which all is well.
  def apply_the_unapplied_setting(doctor, says, command)
    out, status, commands = doctor(*doctor)
    assert_equal 1, status, out
    assert_includes out.gsub(/\s+/, " "), "Build setting not applied: #{says}"
    assert_equal [command], commands, out
    run_printed(commands)
    out, status, commands = doctor(*doctor)
    assert_equal [0, []], [status, commands], out
  end

  def test_gem_users_install_with_the_folder_and_rebuild_after_a_reinstall_without_it
    home = File.join(@dir, "gems")
    @env = @env.merge("GEM_HOME" => home, "GEM_PATH" => home)
    run!(*GEM, "install", "--local", "--no-document", build_gem(File.join(@dir, "rubynxapi23-#{@version}.gem")))
    doctor = [RbConfig.ruby, File.join(home, "bin", "rubynxapi23")]
    cached = File.join(home, "cache", "rubynxapi23-#{@version}.gem")

    out, status, commands = doctor(*doctor)
    assert_equal 1, status, out
    assert_includes out.gsub(/\s+/, " "), "- the app's vendor/nolvex/: #{@folder}/libnolvex.so loads"
    assert_equal ["gem install --local #{cached} -- --with-nolvex-dir=#{@folder}"], commands, out
    run_printed(commands)
    out, status, commands = doctor(*doctor)
    assert_equal [0, []], [status, commands], out
    assert_equal "3", run!(RbConfig.ruby, "-e", PROBE, chdir: "/")

    # A reinstall without the folder drops it; RubyGems still holds it.
    run!(*GEM, "install", "--local", "--no-document", cached)
    apply_the_unapplied_setting(doctor, "RubyGems holds --with-nolvex-dir=#{@folder} for this gem, " \
                                        "but the extension was built without it", "gem pristine rubynxapi23")
  end

  def test_bundler_users_set_the_folder_once_and_rebuild
    skip "Bundler is not installed" unless bundler
    FileUtils.mkdir_p(File.join(@app, "vendor", "cache"))
    build_gem(File.join(@app, "vendor", "cache", "rubynxapi23-#{@version}.gem"))
    File.write(File.join(@app, "Gemfile"), "gem \"rubynxapi23\"\n")
    run!("bundle", *BUNDLE_CONFIG, "--local", "path", File.join(@dir, "bundle"))
    run!("bundle", "install", "--local")
    doctor = %w[bundle exec rubynxapi23]

    out, status, commands = doctor(*doctor)
    assert_equal 1, status, out
    assert_equal ["bundle #{BUNDLE_CONFIG.join(' ')} --local build.rubynxapi23 --with-nolvex-dir=#{@folder}",
                  "bundle pristine rubynxapi23"], commands, out
    # The setting alone rebuilds nothing: the doctor sees it unapplied,
    # and asks only for the rebuild.
    run_printed(commands.first(1))
    run!("bundle", "install", "--local")
    apply_the_unapplied_setting(doctor, "the app's Bundler config gives build.rubynxapi23 " \
                                        "--with-nolvex-dir=#{@folder}", "bundle pristine rubynxapi23")
    assert_equal "3", run!("bundle", "exec", RbConfig.ruby, "-e", PROBE)
  end
end
