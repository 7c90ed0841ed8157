# frozen_string_literal: true

require "test_helper"
require_relative "../support/twin_scripts"

# An exception raised into a fiber while its conversion waits (a fiber
# scheduler's timeout or stop, a Fiber#raise) is not the conversion's own
# failure: the caller gets it, as soon as it arrives, as plain Ruby's caller
# does. A conversion that raises by itself after such a wait is still
# refused.
class RaisedIntoFiberTest < Minitest::Test
  include TwinScripts

  # The conversion tells the case its fiber, then waits far longer than any
  # case lasts; the case interrupts it.
  SLEEPER = <<~RUBY
    Late = Class.new(StandardError)
    INSIDE = Queue.new
    def sleeper(wait = -> { sleep 10 })
      with_to_s do
        INSIDE << Fiber.current
        wait.call
        finished!
        "late"
      end
    end
  RUBY

  def self.scheduler_case(body)
    "TestScheduler.run do |task|\n#{body}\nend"
  end

  # name => body whose outcome the caller sees. Each is judged against its
  # twin: the twin's caller gets the exception before the conversion ends.
  RAISED = {
    "a Fiber#raise into a task sleeping in a conversion" => scheduler_case(<<~RUBY),
      waiting = task.async { convert(sleeper) }
      INSIDE.pop.raise(IOError, "closed")
      waiting.wait
    RUBY
    "a Fiber#raise into a task waiting on a queue in a conversion" => scheduler_case(<<~RUBY),
      waiting = task.async { convert(sleeper(-> { Queue.new.pop })) }
      INSIDE.pop.raise(Late, "late")
      waiting.wait
    RUBY
    "a scheduler's own timeout" => scheduler_case(<<~RUBY),
      Fiber.scheduler.timeout_after(0.05, Late, "late") { convert(sleeper) }
    RUBY
    "Ruby's Timeout given an error class, under a scheduler" => scheduler_case(<<~RUBY),
      Timeout.timeout(0.05, Late) { convert(sleeper) }
    RUBY
    "Ruby's Timeout under a scheduler" => scheduler_case(<<~RUBY),
      Timeout.timeout(0.05) { convert(sleeper) }
    RUBY
    "a scheduler raising in its hook (an IO closed under the waiting fiber)" => scheduler_case(<<~RUBY),
      waiting = task.async { convert(sleeper) }
      Fiber.scheduler.fiber_interrupt(INSIDE.pop, IOError.new("closed stream"))
      waiting.wait
    RUBY
    "a stopped task" => scheduler_case(<<~RUBY),
      waiting = task.async { convert(sleeper) }
      INSIDE.pop
      waiting.stop
      waiting.wait
    RUBY
    "a Fiber#raise into a fiber that yielded in a conversion, without a scheduler" => <<~RUBY
      inner = Fiber.new { convert(sleeper(-> { Fiber.yield })) }
      inner.resume
      inner.raise(IOError, "closed")
    RUBY
  }.freeze

  ASYNC = {
    "async's task.with_timeout" => <<~RUBY,
      Async { |task| task.with_timeout(0.05) { convert(sleeper) } }.wait
    RUBY
    "async's Task#stop" => <<~RUBY,
      Async do |task|
        waiting = task.async { convert(sleeper) }
        INSIDE.pop
        waiting.stop
        waiting.wait
      end.wait
    RUBY
    "a Fiber#raise into an async task" => <<~RUBY
      Async do |task|
        waiting = task.async { convert(sleeper) }
        INSIDE.pop.raise(IOError, "closed")
        waiting.wait
      end.wait
    RUBY
  }.freeze

  # The conversion's own errors, after waiting in the same ways: refused by
  # the engine, whatever the twin's caller sees.
  OWN = {
    "an error raised after a sleep under a scheduler" => scheduler_case(<<~RUBY),
      convert(with_to_s { sleep 0.01; raise Late, "own" })
    RUBY
    "an error raised after a queue wait under a scheduler" => scheduler_case(<<~RUBY),
      queue = Queue.new
      task.async { queue << :fed }
      convert(with_to_s { queue.pop; raise IOError, "own" })
    RUBY
    "an error raised in a scheduler's timeout the conversion rescues" => scheduler_case(<<~RUBY),
      convert(with_to_s do
        Timeout.timeout(0.01, Late) { sleep 10 }
      rescue Late
        raise ArgumentError, "own, after its own timeout"
      end)
    RUBY
    "a FiberError of Fiber.yield at the root, without a scheduler" => <<~RUBY,
      convert(with_to_s { Fiber.yield; "never" })
    RUBY
    # Named like Fiber's own switches and a scheduler's hooks, but the
    # conversion's own methods.
    "an error raised in a method of its own named transfer" => <<~RUBY,
      mover = Object.new
      def mover.transfer
        raise ArgumentError, "own"
      end
      convert(with_to_s { mover.transfer })
    RUBY
    "an error raised in a method named like a hook the scheduler lacks" => scheduler_case(<<~RUBY),
      reader = Object.new
      def reader.io_read
        raise IOError, "own"
      end
      convert(with_to_s { reader.io_read })
    RUBY
    "an error after a Timeout::Error subclass whose exception method raises was made" => <<~RUBY
      Strict = Class.new(Timeout::Error) { def exception(*) = raise(NotImplementedError, "never made") }
      convert(with_to_s { raise IOError, "own" })
    RUBY
  }.freeze

  def setup
    skip "the test scheduler needs Ruby 3.1 or later" if RUBY_VERSION < "3.1"
  end

  # The outcome, whether the conversion ran to its end, and what an ordinary
  # call gets afterwards (the engine is free again).
  def run_case(body, engine:)
    script = "#{SLEEPER}result = outcome {\n#{body}\n}\nputs result, $finished, convert('next')\n"
    run_script(script, engine: engine)
  end

  def assert_raised_cases(cases)
    judged = cases.select do |name, body|
      twin, = run_case(body, engine: false)
      # Judged only where plain Ruby's caller gets what was raised into the
      # fiber, before the conversion's wait ends.
      next false unless twin[1] == "false" && twin[0] != "\"late\""

      lines, err = run_case(body, engine: true)
      assert_equal twin, lines, "#{name}: #{err}"
    end
    skip "plain Ruby's caller gets none of these on #{RUBY_VERSION}" if judged.empty?
  end

  def test_exceptions_raised_into_a_waiting_conversion_reach_the_caller_at_once
    assert_raised_cases(RAISED)
  end

  def test_async_timeouts_stops_and_raises_reach_the_caller_at_once
    skip "async is not installed" unless async_available?
    assert_raised_cases(ASYNC)
  end

  def test_a_conversions_own_error_after_a_wait_is_still_refused
    OWN.each do |name, body|
      lines, err = run_case(body, engine: true)
      assert_equal [":refused", "false", "next"], lines, "#{name}: #{err}"
    end
  end
end
