# frozen_string_literal: true

require "test_helper"
require "timeout"

# Asynchronous interrupts that arrive while a conversion runs Ruby code
# wait for the engine to return, then reach the caller of callMethod; the
# rest of that call's conversions are not run.
class InterruptTest < Minitest::Test
  prepend GcMode
  include Engine

  Stop = Class.new(StandardError)
  SLOW = 0.3

  def setup
    @log = Queue.new
  end

  def logged
    Array.new(@log.size) { @log.pop }
  end

  # Sleeps SLOW in to_s (or in to_f, read as a number), having told the test
  # it is inside the conversion, and then on until the interrupt the test
  # sends is held back for it: under GC.stress on an emulated processor the
  # sender can take longer than SLOW to get there. (Its methods run with the
  # value as self: the log is passed in as a local.)
  def slow_value(entered = nil, seconds: SLOW)
    log = @log
    work = lambda do
      entered&.push(true)
      sleep seconds
      deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + 30
      sleep 0.01 until Thread.pending_interrupt? || Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline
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

  def elapsed
    started = Process.clock_gettime(Process::CLOCK_MONOTONIC)
    yield
  ensure
    @elapsed = Process.clock_gettime(Process::CLOCK_MONOTONIC) - started
  end

  def assert_delivered_after_the_conversion(seconds = SLOW)
    assert_equal [:slow_finished], logged, "the conversion ran to its end; no later one ran"
    assert_operator @elapsed, :>=, seconds
    assert_equal "normal", call("fromText", with_to_s { "normal" }), "the next call is an ordinary one"
  end

  # Thread#raise's RuntimeError would be swallowed as the conversion's own
  # error if it were delivered inside the conversion.
  def test_thread_raise_is_delivered_after_the_engine_returns
    [[RuntimeError, "toTexts"], [Stop, "toTextArray"]].each do |error, op|
      entered = Queue.new
      thread = Thread.new do
        Thread.current.report_on_exception = false
        elapsed do
          call(op, *(op == "toTexts" ? [slow_value(entered), later_value] : [[slow_value(entered), later_value]]))
        end
      end
      entered.pop
      thread.raise(error, "stop")
      raised = assert_raises(error) { thread.join }
      assert_equal "stop", raised.message
      assert_delivered_after_the_conversion
    end
  end

  # The timeout must fire inside the conversion, after the call began; under
  # GC.stress reaching it takes a good part of a second, and an emulated
  # processor makes that longer still, so it is measured too.
  TIMEOUT = GcMode::MODE == "stress" ? 1.0 : 0.05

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

  # An outer Timeout given an error class of the caller's would pass for the
  # conversion's own failure: it waits for the conversion to end. Without a
  # class it is a Timeout error (or, in newer Rubies, an exception internal
  # to Timeout): it fires inside the conversion, as in plain Ruby, and since
  # the conversion does not rescue it, it is the caller's.
  def test_an_outer_timeout_reaches_the_caller_after_the_engine_returns
    timeout = [TIMEOUT, 4 * time_to_enter_a_conversion].max
    slow = (4 * timeout) + SLOW
    assert_raises(Stop) do
      elapsed { Timeout.timeout(timeout, Stop) { call("toTexts", slow_value(seconds: slow), later_value) } }
    end
    assert_delivered_after_the_conversion(slow)
    [-> { read_double_array([1, slow_value(seconds: slow), later_value]) },
     -> { call("toTexts", slow_value(seconds: slow), later_value) }].each do |read|
      assert_raises(Timeout::Error) { Timeout.timeout(timeout) { read.call } }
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
        Timeout.timeout(TIMEOUT, given) { sleep 5 }
        "slept"
      rescue rescued
        "fallback"
      end
      assert_equal [1, "fallback"], read_text(guarded).values_at(0, 2), given.inspect
      # The same, with a Timeout of the caller's around the call (one that
      # never runs out: GC.stress under an emulated processor is slow).
      assert_equal [1, "fallback"], Timeout.timeout(300) { read_text(guarded).values_at(0, 2) }, given.inspect
    end
  end

  # Thread.new copies the creating thread's interrupt mask: a thread started
  # inside a conversion gets the deferral of errors sent by Thread#raise
  # (and nothing else: its Timeouts fire, Interrupt arrives), until it
  # unmasks them itself.
  def test_a_thread_started_by_a_conversion_keeps_its_timeouts_and_interrupts
    threads = {}
    gate = Queue.new
    starter = with_to_s do
      threads[:timeout] = Thread.new do
        sleep 0.05
        Timeout.timeout(TIMEOUT) { sleep 5 }
      rescue Timeout::Error
        :timed_out
      end
      threads[:interrupt] = Thread.new { sleep 5 }
      threads[:error] = Thread.new do
        gate.pop
        :went_on
      end
      threads[:unmasked] = Thread.new { Thread.handle_interrupt(StandardError => :immediate) { sleep 5 } }
      "started"
    end
    assert_equal 1, read_text(starter).first
    threads.each_value { |thread| thread.report_on_exception = false }
    assert_equal :timed_out, threads[:timeout].value
    threads[:interrupt].raise(Interrupt)
    assert_raises(Interrupt) { threads[:interrupt].value }
    threads[:error].raise(Stop)
    assert threads[:error].pending_interrupt?, "the error waits, as the copied mask says"
    gate << true
    assert_equal :went_on, threads[:error].value
    threads[:unmasked].raise(Stop)
    assert_raises(Stop) { threads[:unmasked].value }
  end

  # Thread#kill (and the end of the process) is not deferred: a conversion
  # that never ends must not keep a thread, or the process, alive. It cuts
  # the conversion short and, as control flow, is delivered once the engine
  # returns.
  def test_thread_kill_cuts_the_conversion_short_and_ends_the_thread_after_the_engine
    entered = Queue.new
    finished = false
    thread = Thread.new do
      elapsed { call("toTexts", slow_value(entered, seconds: 30), later_value) }
      finished = true
    end
    entered.pop
    thread.kill
    assert thread.join(5), "the killed thread ends"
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
    IO.popen([RbConfig.ruby, "-e", script], err: File::NULL) do |out|
      assert_equal "stuck\n", out.gets
      started = Process.clock_gettime(Process::CLOCK_MONOTONIC)
      out.read
      assert_operator Process.clock_gettime(Process::CLOCK_MONOTONIC) - started, :<, 10
    end
    assert_predicate Process.last_status, :success?
  end

  # A trap handler runs inside the conversion and cannot be deferred: what
  # it raises is the conversion's own, unless it is not an error at all.
  def test_a_trap_handler_raising_is_swallowed_if_an_error_and_delivered_otherwise
    previous = trap("USR2") { raise Interrupt }
    log = @log
    signalled = with_to_s do
      Process.kill("USR2", Process.pid)
      sleep SLOW
      log << :slow_finished
      "never"
    end
    assert_raises(Interrupt) { elapsed { call("toTexts", signalled, later_value) } }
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
