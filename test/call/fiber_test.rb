# frozen_string_literal: true

require "test_helper"
require_relative "../support/engine"
require_relative "../support/gc_mode"
require "timeout"
require_relative "../support/test_scheduler"

begin
  require "async"
rescue LoadError
  nil
end

# Fibers meet the engine as threads do: one call inside at a time, in
# arrival order, and calls leave in the reverse order of entering. Under a
# fiber scheduler a waiting fiber lets its thread's other fibers run and can
# be cancelled; without one, another fiber of the owner's thread goes in as
# a nested call.
class FiberTest < Minitest::Test
  prepend GcMode
  include Engine

  # valgrind does not follow the interpreter's own fiber stack switches: a
  # plain Ruby program that resumes a few fibers gets hundreds of invalid
  # reads and writes reported "on thread 1's stack". These tests run under
  # the address sanitizer instead.
  def setup
    skip "valgrind cannot follow fiber stack switches" if ENV["RUBYNXAPI23_UNDER_VALGRIND"]
  end

  def overlaps
    call("overlaps")
  end

  def guarded(*labels)
    call("guarded", *labels).unpack("l<*")
  end

  # Each case runs under the tests' own scheduler, and under the async
  # gem's where it is installed: how to run one, and its own timeout (older
  # async gems leave Timeout to a thread of its own).
  Scheduler = Struct.new(:run, :timeout)
  schedulers = {
    "test scheduler" => Scheduler.new(->(&block) { TestScheduler.run(&block) },
                                      lambda do |_task, seconds, &block|
                                        Timeout.timeout(seconds, &block)
                                      rescue Timeout::Error
                                        :timed_out
                                      end)
  }
  if defined?(Async)
    schedulers["async"] = Scheduler.new(->(&block) { Async(&block).wait },
                                        lambda do |task, seconds, &block|
                                          task.with_timeout(seconds, &block)
                                        rescue Async::TimeoutError
                                          :timed_out
                                        end)
  end
  SCHEDULERS = schedulers.freeze

  def each_scheduler
    skip "no fiber scheduler on #{RUBY_VERSION}" unless Fiber.respond_to?(:set_scheduler)
    SCHEDULERS.each { |name, scheduler| yield scheduler.run, name, scheduler }
  end

  def with_scheduler(&block)
    each_scheduler { |run| run.call(&block) }
  end

  # A label that records its conversion and yields its fiber inside it.
  def yielding_label(log, name, seconds = 0.01)
    with_to_s do
      log << [:in, name]
      sleep seconds
      log << [:out, name]
      name.to_s
    end
  end

  def test_fibers_under_a_scheduler_enter_one_at_a_time_in_arrival_order
    each_scheduler do |run, name|
      before = overlaps
      log = []
      run.call do |task|
        tasks = Array.new(4) { |i| task.async { guarded(yielding_label(log, i), yielding_label(log, i)) } }
        assert_equal [[1, 1]] * 4, tasks.map(&:wait), name
      end
      assert_equal((0...4).flat_map { |i| [[:in, i], [:out, i]] * 2 }, log, name)
      assert_equal 0, overlaps - before, name
    end
  end

  def test_fibers_reading_a_pipe_in_conversions_never_interleave
    each_scheduler do |run, name|
      before = overlaps
      reader, writer = IO.pipe
      run.call do |task|
        label = with_to_s { reader.read(2) }
        tasks = Array.new(4) { task.async { call("toText", label).byteslice(16..).chomp("\0") } }
        feeder = task.async do
          8.times do |i|
            sleep 0.005
            writer.write(format("%02d", i))
          end
        end
        texts = tasks.map(&:wait)
        feeder.wait
        assert_equal 4, texts.uniq.size, "#{name}: each call read its own bytes"
      end
      assert_equal 0, overlaps - before, name
    ensure
      [reader, writer].each { |io| io&.close }
    end
  end

  # The owner's conversion waits for a task that never calls the engine:
  # the waiting fiber must leave the thread to it.
  def test_a_waiting_fiber_lets_the_owner_be_finished_by_another_task
    each_scheduler do |run, name|
      reader, writer = IO.pipe
      run.call do |task|
        owner = task.async { call("toText", with_to_s { reader.read(1) }).byteslice(16..).chomp("\0") }
        waiter = task.async { guarded("w") }
        task.async do
          sleep 0.02
          writer.write("k")
        end
        assert_equal "k", owner.wait, name
        assert_equal [1], waiter.wait, name
      end
    ensure
      [reader, writer].each { |io| io&.close }
    end
  end

  # The scheduler's own timeout and its way of stopping a task both end the
  # wait.
  def test_a_waiting_fiber_can_be_timed_out_or_stopped_and_never_enters
    each_scheduler do |run, name, scheduler|
      entered = []
      reader, writer = IO.pipe
      run.call do |task|
        holder = task.async { guarded(with_to_s { reader.read(1) }) }
        timed = task.async { scheduler.timeout.call(task, 0.05) { guarded(with_to_s { entered << :timed }) } }
        stopped = task.async { guarded(with_to_s { entered << :stopped }) }
        assert_equal :timed_out, timed.wait, name
        stopped.stop
        writer.write("h")
        assert_equal [1], holder.wait, name
        assert_equal [1], task.async { guarded("after") }.wait, "#{name}: the engine is free again"
      end
      assert_empty entered, name
    ensure
      [reader, writer].each { |io| io&.close }
    end
  end

  def test_threads_each_running_a_scheduler_share_the_engine_in_turn
    each_scheduler do |run, name|
      before = overlaps
      logs = Array.new(3) { [] }
      threads = logs.map do |log|
        Thread.new do
          run.call do |task|
            Array.new(3) { |i| task.async { guarded(yielding_label(log, i, 0.005)) } }.map(&:wait)
          end
        end
      end
      # Work to be done, not an event to wait for: only the watchdog bounds it.
      assert_equal([[[1]] * 3] * 3, threads.map(&:value), name)
      logs.each { |log| assert_equal((0...3).flat_map { |i| [[:in, i], [:out, i]] }, log, name) }
      assert_equal 0, overlaps - before, name
    end
  end

  # Handing the engine to a fiber whose thread is busy elsewhere (another
  # fiber of it waits on a condition variable, blocking the thread) goes
  # through the waiter's scheduler alone: that other wait is not woken.
  def test_handing_the_engine_over_wakes_nothing_else_on_the_waiters_thread
    each_scheduler do |run, name|
      inside = Queue.new
      release = Queue.new
      holder = Thread.new { guarded(with_to_s { (inside << true) && release.pop && "h" }) }
      inside.pop
      lock = Mutex.new
      condition = ConditionVariable.new
      signalled = false
      outcome = nil
      sleeping = Queue.new
      waiter = Thread.new do
        run.call do |task|
          waiting = task.async { guarded("w") }
          Fiber.new(blocking: true) do
            lock.synchronize do
              sleeping << true
              condition.wait(lock)
              outcome = signalled ? :signalled : :woken_by_the_hand_over
            end
          end.resume
          waiting.wait
        end
      end
      sleeping.pop
      lock.synchronize { release << true }
      holder.join
      # A wake-up makes the thread runnable at once, before it can run.
      status = waiter.status
      lock.synchronize do
        signalled = true
        condition.signal
      end
      assert_equal [1], waiter.value, name
      assert_equal ["sleep", :signalled], [status, outcome], name
    end
  end

  def test_a_call_back_from_the_same_fiber_goes_straight_in
    with_scheduler do
      label = with_to_s { Engine.call("count", 1, 2).to_s }
      assert_equal [1, 1], guarded(label, label)
    end
  end

  # A conversion resumes a fiber that calls the engine and switches away
  # inside it: that call is ended before the conversion's call goes on, so
  # the engine sees them leave in order, and nothing is left inside. (A
  # fiber a scheduler does not manage, as an Enumerator's is: one it manages
  # waits for the engine instead of going in.)
  BLOCKING = RUBY_VERSION >= "3.0" ? { blocking: true } : {}.freeze
  # (Made inside the conversion: Ruby 2.7 resumes no fiber across it.)
  PARKERS = {
    fiber: lambda do |outcome|
      with_to_s do
        Fiber.new(**BLOCKING) do
          Engine.call("guarded", with_to_s do
            Fiber.yield
            "never"
          end)
        rescue RubyNxApi::SuspendedCallError => e
          outcome << e
        end.resume
        "outer"
      end
    end,
    enumerator: lambda do |outcome|
      enum = Enumerator.new do |y|
        Engine.call("guarded", with_to_s { (y << 1) && "never" })
      rescue RubyNxApi::SuspendedCallError => e
        outcome << e
        raise
      end
      with_to_s { enum.next && "outer" }
    end
  }.freeze

  def enumerator_blocking?
    Enumerator.new { |y| y << Fiber.current.blocking? }.next
  end

  def assert_parked_calls_are_ended_in_order
    # There a fiber cannot switch away inside a conversion at all: "fiber
    # called across stack rewinding barrier".
    skip "Ruby #{RUBY_VERSION} lets no fiber switch away inside a conversion" if RUBY_VERSION < "3.0"
    PARKERS.each do |kind, make|
      # From Ruby 3.2 an Enumerator's fiber is a non-blocking one: under a
      # scheduler its call waits for the engine like any task's instead.
      next if kind == :enumerator && Fiber.respond_to?(:scheduler) && Fiber.scheduler && !enumerator_blocking?

      before = overlaps
      outcome = []
      assert_equal [1, 1], guarded(make.call(outcome), "x"), kind.to_s
      assert_equal [RubyNxApi::SuspendedCallError], outcome.map(&:class), kind.to_s
      assert_equal 0, overlaps - before, "#{kind}: no call left the engine out of order"
      assert_equal [1], Thread.new { guarded("after") }.value, "#{kind}: another thread gets in"
    end
  end

  def test_a_fiber_left_inside_a_nested_call_is_ended_first
    assert_parked_calls_are_ended_in_order
  end

  def test_a_fiber_left_inside_a_nested_call_is_ended_first_under_a_scheduler
    with_scheduler { assert_parked_calls_are_ended_in_order }
  end

  # One that rescues every attempt to end it stays inside: the call around
  # it fails loudly rather than hang or go on as if nothing happened. (On a
  # thread of its own: the stubborn fiber keeps its thread's interrupt mask
  # for as long as that thread lives.)
  def test_a_fiber_that_will_not_leave_fails_the_call_around_it_loudly
    skip "Ruby #{RUBY_VERSION} lets no fiber switch away inside a conversion" if RUBY_VERSION < "3.0"
    before = overlaps
    error = Thread.new do
      outer = with_to_s do
        Fiber.new(**BLOCKING) do
          Engine.call("guarded", with_to_s do
            loop do
              Fiber.yield
            rescue RubyNxApi::SuspendedCallError
              nil
            end
          end)
        end.resume
        "outer"
      end
      assert_raises(RubyNxApi::SuspendedCallError) { guarded(outer) }
    end.value
    assert_match(/would not leave/, error.message)
    # Leaving out of order could not be helped here; the engine is free.
    assert_equal 1, overlaps - before
    assert_equal [1], Thread.new { guarded("after") }.value
    assert_equal [1], guarded("after")
  end

  # Such a fiber resumed later, inside another call's conversion, goes on
  # inside its own engine call: that call's conversions fail rather than run
  # Ruby code for the call then in progress, and it returns touching
  # nothing of that call.
  def test_a_cut_off_call_resumed_later_runs_nothing_for_the_call_in_progress
    skip "Ruby #{RUBY_VERSION} lets no fiber switch away inside a conversion" if RUBY_VERSION < "3.0"
    ran = []
    outcome = Thread.new do
      released = false
      stubborn = nil
      outer = with_to_s do
        stubborn = Fiber.new(**BLOCKING) do
          probe = with_to_s { (ran << :probe) && "probe" }
          Engine.call("guarded", with_to_s do
            until released
              begin
                Fiber.yield
              rescue RubyNxApi::SuspendedCallError
                nil
              end
            end
            "stubborn"
          end, probe)
        rescue RubyNxApi::SuspendedCallError => e
          e.message
        end
        stubborn.resume
        "outer"
      end
      assert_raises(RubyNxApi::SuspendedCallError) { guarded(outer) }
      released = true
      resumed = nil
      mine = guarded(with_to_s { (resumed = stubborn.resume) && "mine" })
      [resumed, mine, Thread.new { guarded("after") }.value]
    end.value
    assert_empty ran, "no conversion of the cut-off call ran Ruby code"
    assert_match(/could not be ended in order/, outcome[0])
    assert_equal [[1], [1]], outcome[1..]
  end
end
