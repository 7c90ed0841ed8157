# frozen_string_literal: true

require "fileutils"
require "open3"
require "pathname"

# A Dockerfile's steps run as a builder would run them, in a Debian chroot
# standing for the image: no Docker daemon is needed. Only what the
# recipe uses is known: FROM, RUN, COPY (with --chmod), WORKDIR, ENV, USER,
# EXPOSE and CMD; anything else is refused rather than skipped.
class DockerfileRun
  Step = Struct.new(:instruction, :arguments, :line)

  PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

  attr_reader :steps, :env, :user, :workdir, :command

  # The steps of text, continuation lines joined and comments dropped.
  def self.parse(text)
    logical = text.gsub(/\\\n/, " ").lines.map(&:strip)
    logical.each_with_index.map do |line, index|
      next if line.empty? || line.start_with?("#")

      instruction, arguments = line.split(/\s+/, 2)
      Step.new(instruction.upcase, arguments.to_s.strip, index + 1)
    end.compact
  end

  # The patterns of a .dockerignore, as path prefixes or globs.
  def self.ignored(text)
    text.lines.map(&:strip).reject { |line| line.empty? || line.start_with?("#") }.map { |line| line.chomp("/") }
  end

  def initialize(dockerfile, context, root, log)
    @steps = self.class.parse(File.read(dockerfile))
    ignore = File.join(context, ".dockerignore")
    @ignored = File.exist?(ignore) ? self.class.ignored(File.read(ignore)) : []
    @context = context
    @root = root
    @log = log
    @env = { "PATH" => PATH }
    @user = "root"
    @workdir = "/"
    @command = nil
  end

  # Every step up to CMD; raises at the first that fails.
  def build
    @steps.each do |step|
      @log.puts "#{step.line}: #{step.instruction} #{step.arguments}"
      send("step_#{step.instruction.downcase}", step.arguments)
    rescue NoMethodError => e
      raise unless e.name.to_s == "step_#{step.instruction.downcase}"

      raise "line #{step.line}: #{step.instruction} is not one this runner knows"
    end
  end

  # The command line CMD gives, run as USER in WORKDIR with ENV, through a
  # chroot: a Process.spawn argument list.
  def command_line(arguments = @command)
    ["chroot", "--userspec=#{@user}", @root, "/usr/bin/env", "-i", *environment(@user), "/bin/sh", "-c",
     "cd #{@workdir} && exec \"$@\"", "cmd", *arguments]
  end

  # Whether the context path (relative, with slashes) is kept out by .dockerignore.
  def ignored?(path)
    @ignored.any? { |pattern| path == pattern || path.start_with?("#{pattern}/") || File.fnmatch?(pattern, path) }
  end

  private

  def environment(user)
    home = user == "root" ? "/root" : "/nonexistent"
    { "HOME" => home }.merge(@env).map { |key, value| "#{key}=#{value}" }
  end

  def step_from(image)
    raise "the chroot stands for debian:12, not #{image}" unless image == "debian:12"
  end

  def step_run(script)
    argv = ["chroot", @root, "/usr/bin/env", "-i", *environment("root"), "/bin/sh", "-c", "cd #{@workdir} && #{script}"]
    Open3.popen2e(*argv) do |_stdin, output, waiter|
      output.each_line { |line| @log.print "    #{line}" }
      raise "RUN failed (#{waiter.value.exitstatus}): #{script}" unless waiter.value.success?
    end
  end

  def step_workdir(dir)
    @workdir = File.expand_path(dir, @workdir)
    FileUtils.mkdir_p(inside(@workdir))
  end

  def step_env(assignments)
    assignments.scan(/(\w+)=(\S+)/).each { |key, value| @env[key] = value }
  end

  def step_user(user)
    @user = user
  end

  def step_expose(_port); end

  def step_cmd(json)
    require "json"
    @command = JSON.parse(json)
  end

  def step_copy(arguments)
    words = arguments.split
    mode = words.first.start_with?("--chmod=") ? Integer(words.shift.delete_prefix("--chmod="), 8) : nil
    *sources, destination = words
    target = File.expand_path(destination, @workdir)
    sources.each do |source|
      from = File.join(@context, source)
      # A builder is never sent what .dockerignore names.
      raise "COPY: #{source} is kept out of the build context by .dockerignore" if ignored?(context_path(source))
      raise "COPY: #{source} is not in the build context" unless File.exist?(from)

      if File.directory?(from)
        copy_tree(from, source == "." ? "" : source.chomp("/"), target, mode)
      else
        to = destination.end_with?("/") || sources.size > 1 ? File.join(target, File.basename(source)) : target
        copy_file(from, to, mode)
      end
    end
  end

  # A directory's contents, less what .dockerignore keeps out.
  def copy_tree(from, relative, target, mode)
    Dir.children(from).sort.each do |name|
      path = relative.empty? ? name : "#{relative}/#{name}"
      next if ignored?(path)

      source = File.join(from, name)
      if File.directory?(source)
        copy_tree(source, path, File.join(target, name), mode)
      else
        copy_file(source, File.join(target, name), mode)
      end
    end
  end

  # As a builder copies: owned by root, with the context's mode unless --chmod.
  def copy_file(from, to, mode)
    destination = inside(to)
    FileUtils.mkdir_p(File.dirname(destination), mode: 0o755)
    FileUtils.cp(from, destination)
    File.chown(0, 0, destination)
    File.chmod(mode || (File.stat(from).mode & 0o7777), destination)
  end

  # A COPY source as .dockerignore's patterns name it: relative, no ./ or trailing slash.
  def context_path(source)
    Pathname(source).cleanpath.to_s.delete_prefix("/").chomp("/")
  end

  def inside(path)
    File.join(@root, path)
  end
end
