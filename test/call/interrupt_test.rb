# frozen_string_literal: true

require "test_helper"
require_relative "../support/engine"
require_relative "../support/gc_mode"
require "timeout"

# Asynchronous interrupts that arrive while a conversion runs Ruby code
# wait for the engine to return, then reach the caller of callMethod; the
# rest of that call's conversions are not run.
class InterruptTest < Minitest::Test
  prepend GcMode
  include Engine

  Stop = Class.new(StandardError)

  def setup
    @log = Queue.new
  end

  def logged
    Array.new(@log.size) { @log.pop }
  end

  # Tells the test it is inside the conversion (in to_s, or in to_f, read as
  # a number), then stays there until the interrupt the test sends is held
  # back for it, and only then finishes: its log entry says the interrupt
  # came while the conversion ran and did not cut it short. The interrupt
  # may be a deadline of the test's, which it waits for too. (Its methods run
  # with the value as self: the log is passed in as a local.)
  def slow_value(entered = nil, deadline: 0)
    log = @log
    work = lambda do
      entered&.push(true)
      Waiting.wait_until("an interrupt held back for the conversion", limit: Waiting::LIMIT + deadline) do
        Thread.pending_interrupt?
      end
      log << :slow_finished
    end
    Class.new do
      define_method(:to_s) do
        work.call
        "slow"
      end
      define_method(:to_f) do
        work.call
        1.5
      end
    end.new
  end

  def later_value
    log = @log
    Class.new do
      define_method(:to_s) do
        log << :later_ran
        "later"
      end
      define_method(:to_f) do
        log << :later_ran
        2.5
      end
    end.new
  end

  def assert_delivered_after_the_conversion
    assert_equal [:slow_finished], logged, "the conversion ran to its end; no later one ran"
    assert_equal "normal", call("fromText", with_to_s { "normal" }), "the next call is an ordinary one"
  end

  # Thread#raise's RuntimeError would be swallowed as the conversion's own
  # error if it were delivered inside the conversion.
  def test_thread_raise_is_delivered_after_the_engine_returns
    [[RuntimeError, "toTexts"], [Stop, "toTextArray"]].each do |error, op|
      entered = Queue.new
      thread = Thread.new do
        Thread.current.report_on_exception = false
        call(op, *(op == "toTexts" ? [slow_value(entered), later_value] : [[slow_value(entered), later_value]]))
      end
      entered.pop
      thread.raise(error, "stop")
      raised = assert_raises(error) { Waiting.value_of(thread) }
      assert_equal "stop", raised.message
      assert_delivered_after_the_conversion
    end
  end

  # A deadline for code that waits for it however long it takes: its length
  # only decides how soon the test goes on.
  TIMEOUT = 0.05

  # As the test reaches it: the values are made inside the timeout too.
  def time_to_enter_a_conversion
    entered = nil
    started = Process.clock_gettime(Process::CLOCK_MONOTONIC)
    value = with_to_s do
      entered = Process.clock_gettime(Process::CLOCK_MONOTONIC)
      "entered"
    end
    call("toTexts", value, later_value)
    logged
    entered - started
  end

  # Runs the block (given a queue its conversion tells of being entered, and
  # the deadline) under a Timeout until the deadline fires inside the
  # conversion, which waits for it however long it takes. A deadline that
  # fires before the conversion is reached proves nothing: the values and
  # the call are made inside the Timeout, and on a loaded machine (GC.stress,
  # two slow cores, emulation) that can take longer than it was measured to.
  # Such a run is tried again with twice the time, up to TRIES times: the
  # bound is on how far the measure is off, not on the machine's speed.
  # Returns the deadline that held.
  TRIES = 8

  def time_out_inside_the_conversion(timeout, error_class = nil)
    TRIES.times do
      entered = Queue.new
      assert_raises(error_class || Timeout::Error) { Timeout.timeout(timeout, error_class) { yield entered, timeout } }
      return timeout unless entered.empty?

      timeout *= 2
    end
    flunk "no deadline fired inside the conversion in #{TRIES} tries, the last of #{timeout / 2} s"
  end

  # An outer Timeout given an error class of the caller's would pass for the
  # conversion's own failure: it waits for the conversion to end. Without a
  # class it is a Timeout error (or, in newer Rubies, an exception internal
  # to Timeout): it fires inside the conversion, as in plain Ruby, and since
  # the conversion does not rescue it, it is the caller's. The first deadline
  # is twice what reaching a conversion was measured to take.
  def test_an_outer_timeout_reaches_the_caller_after_the_engine_returns
    first = [TIMEOUT, 2 * time_to_enter_a_conversion].max
    timeout = time_out_inside_the_conversion(first, Stop) do |entered, deadline|
      call("toTexts", slow_value(entered, deadline: deadline), later_value)
    end
    assert_delivered_after_the_conversion
    [->(entered, deadline) { read_double_array([1, slow_value(entered, deadline: deadline), later_value]) },
     ->(entered, deadline) { call("toTexts", slow_value(entered, deadline: deadline), later_value) }].each do |read|
      time_out_inside_the_conversion(timeout, &read)
      assert_empty logged, "the conversion was cut short, and no later one ran"
      assert_equal "normal", call("fromText", with_to_s { "normal" })
    end
  end

  OwnTimeout = Class.new(Timeout::Error)
  OwnException = Class.new(Exception) # rubocop:disable Lint/InheritException -- a deadline no rescue => e catches

  # A conversion that guards itself with a Timeout gets its fallback, as it
  # would in plain Ruby, whichever Timeout the interpreter has.
  def test_a_conversions_own_timeout_fires_inside_it_and_is_rescued_there
    [[nil, Timeout::Error], [OwnTimeout, OwnTimeout], [OwnException, OwnException]].each do |given, rescued|
      guarded = with_to_s do
        Timeout.timeout(TIMEOUT, given) { Waiting.sleep_until_interrupted("the conversion's own deadline") }
        "slept"
      rescue rescued
        "fallback"
      end
      assert_equal [1, "fallback"], read_text(guarded).values_at(0, 2), given.inspect
      # The same, with a Timeout of the caller's around the call (one that
      # never runs out: the wait inside gives up first).
      assert_equal [1, "fallback"], Timeout.timeout(2 * Waiting::LIMIT) { read_text(guarded).values_at(0, 2) },
                   given.inspect
    end
  end

  # Thread.new copies the creating thread's interrupt mask: a thread started
  # inside a conversion gets the deferral of errors sent by Thread#raise
  # (and nothing else: its Timeouts fire, Interrupt arrives), until it
  # unmasks them itself. Each thread stays parked until what the test sends
  # it arrives; its Timeout is armed once the conversion has ended.
  def test_a_thread_started_by_a_conversion_keeps_its_timeouts_and_interrupts
    threads = {}
    ended = Queue.new
    gate = Queue.new
    starter = with_to_s do
      threads[:timeout] = Thread.new do
        ended.pop
        Timeout.timeout(TIMEOUT) { Waiting.sleep_until_interrupted("the thread's own deadline") }
      rescue Timeout::Error
        :timed_out
      end
      threads[:interrupt] = Thread.new { Waiting.sleep_until_interrupted("Interrupt") }
      threads[:error] = Thread.new do
        gate.pop
        :went_on
      end
      threads[:unmasked] = Thread.new do
        Thread.handle_interrupt(StandardError => :immediate) { Waiting.sleep_until_interrupted("the unmasked error") }
      end
      "started"
    end
    assert_equal 1, read_text(starter).first
    threads.each_value { |thread| thread.report_on_exception = false }
    ended << true
    assert_equal :timed_out, Waiting.value_of(threads[:timeout])
    Waiting.wait_until_parked(threads[:interrupt]).raise(Interrupt)
    assert_raises(Interrupt) { Waiting.value_of(threads[:interrupt]) }
    Waiting.wait_until_parked(threads[:error]).raise(Stop)
    assert threads[:error].pending_interrupt?, "the error waits, as the copied mask says"
    gate << true
    assert_equal :went_on, Waiting.value_of(threads[:error])
    Waiting.wait_until_parked(threads[:unmasked]).raise(Stop)
    assert_raises(Stop) { Waiting.value_of(threads[:unmasked]) }
  ensure
    threads.each_value(&:kill)
  end

  # Thread#kill (and the end of the process) is not deferred: a conversion
  # that never ends must not keep a thread, or the process, alive. It cuts
  # the conversion short and, as control flow, is delivered once the engine
  # returns.
  def test_thread_kill_cuts_the_conversion_short_and_ends_the_thread_after_the_engine
    entered = Queue.new
    finished = false
    thread = Thread.new do
      call("toTexts", slow_value(entered), later_value)
      finished = true
    end
    entered.pop
    thread.kill
    Waiting.value_of(thread, "the killed thread to end")
    refute finished
    assert_empty logged, "neither the slow conversion's end nor a later one ran"
    assert_equal "normal", call("fromText", with_to_s { "normal" })
  end

  def test_the_process_exits_while_a_thread_is_stuck_in_a_conversion
    script = <<~RUBY
      $LOAD_PATH.unshift(#{STAGED.inspect})
      require "rubynxapi23"
      entered = Queue.new
      stuck = Object.new
      stuck.define_singleton_method(:to_s) { entered << true; sleep }
      Thread.new { RubyNxApi.callMethod("toText", stuck) }
      entered.pop
      puts "stuck"
    RUBY
    reader, writer = IO.pipe
    child = spawn(RbConfig.ruby, "-e", script, out: writer, err: File::NULL)
    writer.close
    assert_equal "stuck\n", reader.gets
    assert_predicate Waiting.exit_status(child, "the process to exit with a thread stuck in a conversion"), :success?
  ensure
    [reader, writer].each { |io| io&.close }
  end

  # A trap handler runs inside the conversion and cannot be deferred: what
  # it raises is the conversion's own, unless it is not an error at all.
  def test_a_trap_handler_raising_is_swallowed_if_an_error_and_delivered_otherwise
    previous = trap("USR2") { raise Interrupt }
    log = @log
    signalled = with_to_s do
      Process.kill("USR2", Process.pid)
      Waiting.sleep_until_interrupted("the trap handler's exception")
      log << :slow_finished
      "never"
    end
    assert_raises(Interrupt) { call("toTexts", signalled, later_value) }
    # The handler's Interrupt cut the sleep short: the conversion itself was
    # interrupted, and nothing after it ran.
    assert_empty logged
    assert_equal "normal", call("fromText", with_to_s { "normal" })

    trap("USR2") { raise Stop }
    assert_equal [0, 1], call("toTexts", signalled, later_value).unpack("l<*")
    assert_equal [:later_ran], logged
  ensure
    trap("USR2", previous || "DEFAULT")
  end

  # An interrupt deferred by the caller's own handle_interrupt stays the
  # caller's: conversions go on as usual, an Array is read to its end rather
  # than cut at its first slow element, and the interrupt arrives when the
  # caller allows.
  def test_an_interrupt_the_caller_deferred_itself_is_left_to_the_caller
    scalars = array = nil
    assert_raises(Stop) do
      Thread.handle_interrupt(Stop => :never) do
        Thread.current.raise(Stop)
        scalars = call("toTexts", later_value, later_value).unpack("l<*")
        array = read_text_array([later_value, later_value, later_value])
      end
    end
    assert_equal [1, 1], scalars
    assert_equal [1, 3, :block, %w[later later later]], [*array.first(3), array.last.map(&:last)]
    assert_equal %i[later_ran] * 5, logged
  end
end
