# frozen_string_literal: true

require "open3"
require "rbconfig"
require_relative "hung_stacks"
require_relative "staged"

# Paths a process takes once (the first conversion that runs Ruby code,
# the first after Timeout is loaded) are reached only in an interpreter of
# their own: in the suite's process whichever test came first took them.
module FreshInterpreter
  # Not a time limit on the script: a generous bound (seconds, from
  # RUBYNXAPI23_FRESH_BOUND), so that a hang (an engine left busy) fails the
  # test with the output instead of stalling.
  BOUND = Integer(ENV.fetch("RUBYNXAPI23_FRESH_BOUND", "300"))

  # Runs script (with -w) with the staged extension on the load path and
  # nothing of it loaded yet; returns [stdout, stderr, status]. A script
  # still running after BOUND is killed, and the test fails with why it
  # hung (a lost hand-over, a wait that never ends) and its output.
  def run_fresh(script, why = "still running")
    # In a process group of its own: a script that hangs is ended with the
    # children it forked, which would otherwise keep its output open.
    Open3.popen3(RbConfig.ruby, "-w", "-I", STAGED, "-e", script, pgroup: true) do |stdin, out, err, waiter|
      stdin.close
      output = Thread.new { out.read }
      errors = Thread.new { err.read }
      # A child it forked may outlive it and keep the output open too.
      unless waiter.join(BOUND) && output.join(BOUND) && errors.join(BOUND)
        stacks = HungStacks.of_group(waiter.pid)
        end_group(waiter.pid)
        flunk "#{why} after #{BOUND} s:\n#{output.value}#{errors.value}#{stacks}"
      end
      [output.value, errors.value, waiter.value]
    end
  end

  def end_group(leader)
    Process.kill("KILL", -leader)
  rescue Errno::ESRCH
    nil
  end
end
