# frozen_string_literal: true

require "open3"
require "etc"
require "shellwords"

# Runs the doctor's command in a fresh interpreter, as this user or as
# another, and stages what it is run against.
module DoctorRunning
  LIB = File.join(Staging::ROOT, "lib")
  DOCTOR = File.join(Staging::ROOT, "exe/rubynxapi23")
  BUILT = File.join(Staging::ROOT, "tmp/doctor/fixtures")

  # The fixtures as built, copied once where only root and this user can
  # change them: how the checkout was cloned (its umask, its folders) must
  # not make the doctor's safety check fail them.
  def self.fixtures
    @fixtures ||= begin
      dir = File.realpath(Dir.mktmpdir("rubynxapi23-fixtures"))
      Minitest.after_run { FileUtils.rm_rf(dir) }
      FileUtils.cp_r(Dir[File.join(BUILT, "*")], dir)
      File.chmod(0o755, dir)
      Dir[File.join(dir, "**", "*")].each { |path| File.chmod(File.directory?(path) ? 0o755 : 0o644, path) }
      dir
    end
  end

  def fixture(name)
    File.join(DoctorRunning.fixtures, name, "libnolvex.so")
  end

  # A fresh folder, with no link in its path, that every user can enter.
  def open_folder
    dir = File.realpath(Dir.mktmpdir("rubynxapi23-doctor"))
    (@folders ||= []) << dir
    File.chmod(0o755, dir)
    dir
  end

  def teardown
    # defined? first: Ruby 2.7 warns on reading an instance variable never set.
    Array(@folders).each { |dir| FileUtils.rm_rf(dir) } if defined?(@folders)
  end

  # Copies the engine file to path, only its owner allowed to write it.
  def place(name, path)
    FileUtils.mkdir_p(File.dirname(path))
    FileUtils.cp(fixture(name), path)
    File.chmod(0o644, path)
    path
  end

  # [output with its lines joined, exit status, output as printed].
  # Run as from a user's shell, outside the suite's own bundle (a doctor
  # under Bundler takes the bundle's folder for the app's).
  def run_doctor(*args, env: {}, chdir: Staging::ROOT, prefix: [], lib: LIB, doctor: DOCTOR)
    run = lambda do
      Open3.capture3(env, *prefix, RbConfig.ruby, "--disable-gems", "-I", lib, doctor, "doctor", *args, chdir: chdir)
    end
    out, err, status = defined?(Bundler) ? Bundler.with_unbundled_env(&run) : run.call
    [(out + err).gsub(/\s+/, " "), status.exitstatus, out + err]
  end

  # The commands the report gives to run, each on its own line after "$ ",
  # once each, in order.
  def self.printed_commands(output)
    output.scan(/^ +\$ (.+)$/).flatten.uniq
  end

  # The command that runs the rest as user name, with no other group.
  def as_user(name)
    user = Etc.getpwnam(name)
    ["setpriv", "--reuid=#{user.uid}", "--regid=#{user.gid}", "--clear-groups"]
  end

  # Skips unless name can run this Ruby here (a Ruby under a folder only
  # root may enter, or whose libruby lies there, cannot be run by others).
  def require_user_can_run_ruby(name)
    skip "switching to #{name} needs root" unless Process.euid.zero?
    begin
      Etc.getpwnam(name)
    rescue ArgumentError
      skip "no user #{name}"
    end
    begin
      _, err, status = Open3.capture3(*as_user(name), RbConfig.ruby, "--disable-gems", "-e", "exit 0", chdir: "/")
    rescue SystemCallError => e
      skip "setpriv cannot be run: #{e.message}"
    end
    skip "#{name} cannot run #{RbConfig.ruby}: #{err.strip}" unless status.success?
  end
end
