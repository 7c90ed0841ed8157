# frozen_string_literal: true

require_relative "hung_stacks"

# Tests wait for the event they need, never for a sleep to be long enough:
# CI may give the suite two slow cores, GC.stress or an emulated processor.
# LIMIT only turns a wait that would hang into a failure that says what
# never came; it is no expectation of how long anything takes: the longest
# wait seen, under GC.stress on a fifth of a core, was 8 s.
module Waiting
  LIMIT = Float(ENV.fetch("RUBYNXAPI23_WAIT_LIMIT", "300"))

  module_function

  def now
    Process.clock_gettime(Process::CLOCK_MONOTONIC)
  end

  def give_up(what, limit = LIMIT)
    raise Minitest::Assertion, "waited #{limit} s for #{what}; the threads then:#{HungStacks.of_ruby_threads}"
  end

  # The block's first truthy answer. Polled with short sleeps, which leave
  # the processor to whatever is to make it come true. A wait for a deadline
  # of the test's own adds that deadline to the limit.
  def wait_until(what, limit: LIMIT)
    deadline = now + limit
    loop do
      answer = yield
      return answer if answer

      give_up(what, limit) if now > deadline
      sleep 0.001
    end
  end

  # Until thread sleeps (in a sleep, a Queue, a wait for the engine) and is
  # still alive to be woken or raised into.
  def wait_until_parked(thread, what = "#{thread.inspect} to park")
    wait_until(what) { thread.stop? }
    raise Minitest::Assertion, "#{what}: it ended instead" unless thread.alive?

    thread
  end

  # The thread's value once it ends; what ended it is raised here.
  def value_of(thread, what = "#{thread.inspect} to end")
    give_up(what) unless thread.join(LIMIT)
    thread.value
  end

  # The status of child pid once it exits; one still running is killed.
  def exit_status(pid, what = "process #{pid} to exit")
    wait_until(what) { Process.wait2(pid, Process::WNOHANG) }.last
  rescue Minitest::Assertion => e
    stacks = HungStacks.native_stacks(pid)
    Process.kill("KILL", pid)
    Process.wait(pid)
    raise Minitest::Assertion, "#{e.message}\n--- process #{pid}:\n#{stacks}"
  end

  # For code that must stay where it is until something is raised into it:
  # a sleep of any fixed length could end first on a slow machine.
  def sleep_until_interrupted(what = "an interrupt")
    sleep LIMIT
    raise Minitest::Assertion, "slept #{LIMIT} s, and #{what} never came; the threads:#{HungStacks.of_ruby_threads}"
  end
end
