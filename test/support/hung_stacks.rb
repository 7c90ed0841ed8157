# frozen_string_literal: true

require "open3"
require_relative "staging"

# Where a hung process stands, for the failure that reports it: a hang
# seen once in CI is otherwise a bare "still running" and nothing to go on.
module HungStacks
  # gdb's own bound: one process's stacks, or nothing for it.
  GDB_SECONDS = 60
  LIMIT = 6000

  module_function

  # Each process of group pgid with its command line and the native stacks
  # of its threads; empty where /proc or gdb is missing.
  def of_group(pgid)
    pids = Dir.glob("/proc/[0-9]*/stat").map do |stat|
      fields = File.read(stat).sub(/\A.*\) /m, "").split
      Integer(stat[/\d+/]) if Integer(fields[2]) == pgid
    rescue SystemCallError, ArgumentError
      nil
    end
    pids.compact.sort.map { |pid| "\n--- process #{pid}: #{command_line(pid)}\n#{native_stacks(pid)}" }.join
  end

  def command_line(pid)
    File.read("/proc/#{pid}/cmdline").tr("\0", " ").strip[0, 200]
  rescue SystemCallError
    "(gone)"
  end

  def native_stacks(pid)
    out, = Open3.capture2e(Staging::UNCHECKED, "timeout", GDB_SECONDS.to_s, "gdb", "-p", pid.to_s, "-batch", "-nx",
                           "-ex", "thread apply all bt 25", stdin_data: "")
    frames = out.lines.grep(/^(Thread |#\d)/).join
    return "(no stacks: #{out.lines.last&.strip})\n" if frames.empty?

    frames.size > LIMIT ? "#{frames[0, LIMIT]}...\n" : frames
  rescue SystemCallError => e
    "(no stacks: #{e.message})\n"
  end

  # The Ruby threads of this process and where each stands.
  def of_ruby_threads
    Thread.list.map do |thread|
      "\n--- #{thread.inspect}\n  #{(thread.backtrace || []).first(20).join("\n  ")}"
    end.join
  end
end
