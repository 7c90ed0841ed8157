# frozen_string_literal: true

require "test_helper"
require "stringio"
require_relative "../../rakelib/deploy/dockerfile"

# The deployment recipes keep what makes them work on a real machine, and
# the runner that `rake deploy:dockerfile` uses to run the Dockerfile in a
# chroot copies as a builder does. (The steps themselves run in that
# task: it needs root, mmdebstrap and apt's mirror, so it is no part of
# the suite.)
class DeployRecipeTest < Minitest::Test
  DEPLOY = File.join(Staging::ROOT, "examples/deploy")

  def dockerfile_steps
    DockerfileRun.parse(File.read(File.join(DEPLOY, "Dockerfile")))
  end

  def test_the_dockerfile_uses_only_what_the_runner_knows_and_keeps_its_fixes
    steps = dockerfile_steps
    known = %w[FROM RUN COPY WORKDIR ENV USER EXPOSE CMD]
    assert_empty steps.map(&:instruction) - known
    arguments = ->(instruction) { steps.select { |step| step.instruction == instruction }.map(&:arguments) }
    {
      "the engine is copied read-only to all but root" => arguments["COPY"].include?(
        "--chmod=0644 vendor/nolvex/libnolvex.so /opt/nolvex/lib/"
      ),
      "the gem is built with the engine's folder" => arguments["RUN"].any? do |run|
        run.include?("build.rubynxapi23 --with-nolvex-dir=/opt/nolvex/lib")
      end,
      "the install is offline, and the doctor judges it" => arguments["RUN"].any? do |run|
        run =~ /bundle install --local .*&& bundle exec rubynxapi23 doctor\z/
      end,
      "Rack runs in production" => arguments["ENV"].include?("RACK_ENV=production"),
      "Puma runs in production" => arguments["CMD"].any? { |cmd| cmd.include?('"-e", "production"') },
      "the application does not run as root" => arguments["USER"] == ["nobody"],
      "the engine's second copy, from the whole context, goes" => steps.each_cons(2).any? do |copy, run|
        copy.arguments == ". ." && run.instruction == "RUN" && run.arguments == "rm -rf vendor/nolvex"
      end
    }.each { |what, holds| assert holds, what }
  end

  def test_the_dockerignore_keeps_out_what_the_last_copy_would_undo
    ignore = DockerfileRun.ignored(File.read(File.join(DEPLOY, ".dockerignore")))
    run = DockerfileRun.allocate
    run.instance_variable_set(:@ignored, ignore)
    {
      ".bundle/config" => true, "vendor/bundle/ruby/3.1.0/gems/x.rb" => true,
      "vendor/nolvex/libnolvex.so" => false, "vendor/cache/rubynxapi23-5.0.0.gem" => false,
      "config.ru" => false, "Gemfile.lock" => false
    }.each { |path, ignored| assert_equal ignored, run.ignored?(path), path }
  end

  def test_the_unit_runs_the_doctor_before_it_starts_in_production
    unit = File.read(File.join(DEPLOY, "charts.service"))
    {
      "the doctor before start" => %r{^ExecStartPre=/usr/bin/bundle exec rubynxapi23 doctor$},
      "RACK_ENV" => /^Environment=RACK_ENV=production$/,
      "Puma in production" => /^ExecStart=.* puma -e production /
    }.each { |what, line| assert_match line, unit, what }
  end

  # COPY as a builder does it, in a plain folder standing for the image:
  # --chmod over the context's mode, root as owner, .dockerignore applied
  # to every copy (a builder is never sent what it names), and WORKDIR for
  # a relative target.
  def test_the_runner_copies_as_a_builder_does
    skip "owning files by root needs root" unless Process.uid.zero?
    Dir.mktmpdir("rubynxapi23-dockerfile") do |dir|
      context = File.join(dir, "context")
      root = File.join(dir, "image")
      { "vendor/nolvex/libnolvex.so" => 0o664, ".bundle/config" => 0o644, "config.ru" => 0o640 }.each do |path, mode|
        FileUtils.mkdir_p(File.join(context, File.dirname(path)))
        File.write(File.join(context, path), path)
        File.chmod(mode, File.join(context, path))
      end
      File.write(File.join(context, ".dockerignore"), ".bundle\n")
      File.write(File.join(context, "Dockerfile"), <<~DOCKERFILE)
        FROM debian:12
        COPY --chmod=0644 vendor/nolvex/libnolvex.so /opt/nolvex/lib/
        WORKDIR /app
        COPY . .
        USER nobody
      DOCKERFILE
      run = DockerfileRun.new(File.join(context, "Dockerfile"), context, root, StringIO.new)
      run.build
      engine = File.stat(File.join(root, "opt/nolvex/lib/libnolvex.so"))
      assert_equal [0o644, 0], [engine.mode & 0o7777, engine.uid]
      assert_equal 0o640, File.stat(File.join(root, "app/config.ru")).mode & 0o7777, "the context's mode kept"
      refute File.exist?(File.join(root, "app/.bundle")), ".dockerignore applied"
      assert File.exist?(File.join(root, "app/vendor/nolvex/libnolvex.so")), "the rest of the context copied"
      assert_equal ["nobody", "/app"], [run.user, run.workdir]

      # The engine named by .dockerignore, as a recipe once had it.
      File.write(File.join(context, ".dockerignore"), ".bundle\nvendor/nolvex\n")
      ignoring = DockerfileRun.new(File.join(context, "Dockerfile"), context, File.join(dir, "image2"), StringIO.new)
      error = assert_raises(RuntimeError) { ignoring.build }
      assert_includes error.message,
                      "COPY: vendor/nolvex/libnolvex.so is kept out of the build context by .dockerignore"
    end
  end

  def test_the_runner_refuses_what_it_does_not_know
    Dir.mktmpdir("rubynxapi23-dockerfile") do |dir|
      File.write(File.join(dir, "Dockerfile"), "FROM debian:12\nHEALTHCHECK CMD true\n")
      run = DockerfileRun.new(File.join(dir, "Dockerfile"), dir, File.join(dir, "image"), StringIO.new)
      error = assert_raises(RuntimeError) { run.build }
      assert_includes error.message, "HEALTHCHECK is not one this runner knows"
    end
  end
end
