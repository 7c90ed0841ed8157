# frozen_string_literal: true

require "test_helper"
require_relative "../support/gem_installing"
require "etc"
require "net/http"
require "open3"
require "rubygems/package"
require "shellwords"
require_relative "../../lib/rubynxapi23/elf_file"

# The README's quick start as a user with only the gem file takes it: the
# install command with the engine's folder, the three-line first call, and
# the examples run from the installed gem, found the way the README says.
# Then what the README says of a reinstall and of Bundler's setting.
class InstalledGemTest < Minitest::Test
  include GemInstalling

  README = File.read(File.join(Staging::ROOT, "README.md"))
  # The examples and recipes the README runs from an installed gem.
  SHIPPED = %w[examples/first_call.rb examples/chart.rb examples/server/chart_app.rb
               examples/server/thread_server.rb examples/server/fiber_server.rb examples/server/config.ru
               examples/deploy/Dockerfile examples/deploy/.dockerignore examples/deploy/charts.service
               docs/troubleshooting.md].freeze
  # Puma before 5 names the scheme tcp://.
  LISTENING = %r{Listening on (?:http|tcp)://(127\.0\.0\.1:\d+)}.freeze

  def setup
    super
    skip_when_emulated
    @gem_file = File.join(@dir, "rubynxapi23-#{Gem::Specification.load(gemspec).version}.gem")
    run!({}, *GEM, "build", gemspec, "--output", @gem_file, chdir: Staging::ROOT)
    @home = File.join(@dir, "gem home")
    @engines = FileUtils.mkdir_p(File.join(@dir, "nolvex", "lib")).first
    # The system's gems stay reachable for the servers' Puma.
    @env = { "GEM_HOME" => @home, "GEM_PATH" => [@home, *Gem.path].join(File::PATH_SEPARATOR),
             "LD_LIBRARY_PATH" => nil, "MAKEFLAGS" => "-j#{[Etc.nprocessors, 4].min}",
             "PATH" => "#{ruby_shim}#{File::PATH_SEPARATOR}#{ENV.fetch('PATH')}" }
  end

  # `ruby` as the README's commands name it, for this interpreter: the first
  # on PATH may be another Ruby, for which the gem's extension is not built.
  def ruby_shim
    dir = FileUtils.mkdir_p(File.join(@dir, "shims")).first
    File.write(File.join(dir, "ruby"), "#!/bin/sh\nexec #{RbConfig.ruby.shellescape} \"$@\"\n")
    File.chmod(0o755, File.join(dir, "ruby"))
    dir
  end

  def gemspec
    File.join(Staging::ROOT, "rubynxapi23.gemspec")
  end

  def capture(env, *command, chdir: @dir)
    out, err, status = unbundled { Open3.capture3(env, *command, chdir: chdir) }
    [out + err, status]
  end

  def run!(env, *command, chdir: @dir)
    out, status = capture(env, *command, chdir: chdir)
    assert status.success?, "#{command.join(' ')} failed:\n#{out}"
    out
  end

  # The README's command, with this gem file, this folder, and this
  # interpreter's RubyGems for `gem`.
  def readme_install(line = README[/^   (gem install --local rubynxapi23-\S+\.gem -- --with-nolvex-dir=\S+)$/, 1])
    refute_nil line, "the quick start's install command"
    words = Shellwords.split(line).drop(1).map do |word|
      word.sub(/\Arubynxapi23-.*\.gem\z/, @gem_file).sub(%r{=/opt/nolvex/lib\z}, "=#{@engines}")
    end
    run!(@env, *GEM, *words, "--no-document")
  end

  def run_path
    extension = run!(@env, RbConfig.ruby, "-e", 'print Gem.find_files("rubynxapi23.so").first')
    Rubynxapi23::ElfFile.new(extension).runpath - [RbConfig::CONFIG["libdir"]]
  end

  def test_the_gem_carries_the_examples_and_recipes_and_no_engine
    files = Gem::Package.new(@gem_file).contents
    SHIPPED.each { |file| assert_includes files, file }
    assert_empty files.grep(%r{libnolvex|\.so\z|\Atest/|\Aexamples/engine/|\.c\z}), "no engine, its source or a test"
  end

  def test_the_quick_start_and_the_examples_run_from_the_installed_gem
    FileUtils.cp(Staging.engine("demo"), @engines)
    readme_install
    first_call = README[/^3\. A first call:\n\n   ```ruby\n(.*?)^   ```$/m, 1]
    refute_nil first_call, "the quick start's first call"
    assert_equal 3, first_call.lines.size
    out = run!(@env, RbConfig.ruby, "-w", "-e", first_call.gsub(/^   /, ""))
    assert_equal "Nolvex Ruby API 5.0\n[3.0, 95.5, 143.0, 119.5, 358.5]\n", out

    finding = README[/^(examples="\$\(ruby -e .*)$/, 1]
    refute_nil finding, "how the README finds the examples"
    work = FileUtils.mkdir_p(File.join(@dir, "work")).first
    {
      "first_call.rb" => "wrote sales.svg; 3 values from 95.5 to 143.0, mean 119.5",
      "chart.rb" => "summary: 6 values"
    }.each do |example, expected|
      out = run!(@env, "sh", "-c", "#{finding}\nexec ruby -w \"$examples/#{example}\"", chdir: work)
      assert_includes out, expected, example
    end
    assert File.read(File.join(work, "sales.svg")).start_with?("<svg"), "first_call.rb wrote its chart here"
    serve_from_the_installed_gem(finding, work)
  end

  # The thread server as the README starts it from an installed gem, on a
  # port of the system's choosing; Ctrl-C stops it.
  def serve_from_the_installed_gem(finding, work)
    unless capture(@env, RbConfig.ruby, "-e", 'require "puma"; require "puma/launcher"').last.success?
      warn "skipped the thread server from the installed gem: Puma does not load here"
      return
    end
    reader, writer = IO.pipe
    script = "#{finding}\nexec ruby \"$examples/server/thread_server.rb\""
    pid = unbundled do
      Process.spawn(@env.merge("PORT" => "0"), "sh", "-c", script, chdir: work, out: writer, err: writer)
    end
    writer.close
    output = +""
    begin
      address = nil
      while (line = reader.gets)
        output << line
        break if (address = line[LISTENING, 1])
      end
      flunk "the thread server printed no address:\n#{output}" unless address
      response = Net::HTTP.get_response(URI("http://#{address}/chart?title=Sales&labels=Jan,Feb&values=120,95.5"))
      assert_equal "200", response.code
      assert response.body.start_with?("<svg")
    ensure
      Process.kill("INT", pid)
      Process.wait(pid)
      reader.close
    end
  end

  # What the README says: a second gem install without the option builds an
  # extension with no folder in it, while gem pristine puts the folder of
  # the first install back.
  def test_a_reinstall_without_the_folder_loses_it_and_gem_pristine_puts_it_back
    FileUtils.cp(Staging.engine("stand_in"), @engines)
    readme_install
    probe = 'require "rubynxapi23"; print RubyNxApi.callMethod("count", 1, 2)'
    [
      [-> {}, [@engines], true],
      [-> { run!(@env, *GEM, "install", "--local", "--no-document", @gem_file) }, [], false],
      [-> { run!(@env, *GEM, "pristine", "rubynxapi23") }, [@engines], true]
    ].each_with_index do |(step, folders, loads), index|
      step.call
      assert_equal folders, run_path, "step #{index}"
      out, status = capture(@env, RbConfig.ruby, "-e", probe)
      assert_equal loads, status.success?, "step #{index}: #{out}"
      assert_equal "3", out if loads
    end
  end

  # What the README says of Bundler: its setting made after the gem is
  # installed is not applied by another bundle install, but by bundle
  # pristine.
  def test_a_bundler_setting_made_after_the_install_needs_bundle_pristine
    ruby_bundle = bundle_command
    app = bundler_app(@gem_file)
    FileUtils.cp(Staging.engine("stand_in"), @engines)
    env = { "LD_LIBRARY_PATH" => nil, "MAKEFLAGS" => @env["MAKEFLAGS"] }
    run!(env, *ruby_bundle, *BUNDLE_CONFIG, "--local", "path", File.join(@dir, "bundle"), chdir: app)
    run!(env, *ruby_bundle, "install", "--local", chdir: app)
    run!(env, *ruby_bundle, *BUNDLE_CONFIG, "--local", "build.rubynxapi23", "--with-nolvex-dir=#{@engines}",
         chdir: app)
    probe = 'require "rubynxapi23"; print RubyNxApi.callMethod("count", 1, 2)'
    [[%w[install --local], false], [%w[pristine rubynxapi23], true]].each do |command, loads|
      run!(env, *ruby_bundle, *command, chdir: app)
      out, status = capture(env, *ruby_bundle, "exec", RbConfig.ruby, "-e", probe, chdir: app)
      assert_equal loads, status.success?, "after bundle #{command.first}: #{out}"
    end
  end
end
