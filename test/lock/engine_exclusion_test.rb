# frozen_string_literal: true

require "test_helper"
require_relative "../support/engine"
require_relative "../support/fresh_interpreter"
require "timeout"

# One thread at a time inside the engine, whatever the conversions' Ruby
# code does to let other threads run; calls back from a conversion on the
# same thread go straight in.
class EngineExclusionTest < Minitest::Test
  include Engine
  include FreshInterpreter

  def overlaps
    call("overlaps")
  end

  def entries
    call("entries")
  end

  # A call from a thread that holds the engine until gate is opened.
  def hold_engine(gate)
    entered = Queue.new
    holder = Thread.new do
      call("guarded", with_to_s do
                        entered << true
                        gate.pop
                        "held"
                      end)
    end
    entered.pop
    holder
  end

  def test_conversions_that_sleep_pass_or_wait_never_let_two_threads_in
    before = overlaps
    feed = Queue.new
    feeder = Thread.new do
      20.times do
        feed << :item
        sleep 0.001
      end
    end
    kinds = [
      lambda {
        sleep 0.01
        "slept"
      },
      lambda {
        3.times { Thread.pass }
        "passed"
      },
      # Fed by a thread that never calls the engine: no deadlock.
      lambda {
        feed.pop
        "waited"
      }
    ]
    threads = Array.new(4) do |t|
      Thread.new do
        Array.new(5) do |i|
          kind = kinds[(t + i) % kinds.size]
          call("guarded", "a", with_to_s(&kind), with_to_s(&kind)).unpack("l<*")
        end
      end
    end
    threads.each { |thread| assert_equal [[1, 1, 1]] * 5, thread.value }
    feeder.join
    assert_equal 0, overlaps - before
  end

  def test_a_conversion_calling_back_on_the_same_thread_goes_straight_in
    before = overlaps
    inner = with_to_s { Engine.call("guarded", with_to_s { Engine.call("fromText", "deep") }).unpack1("l<").to_s }
    assert_equal [1, 1], call("guarded", inner, "x").unpack("l<*")
    assert_equal "deep", call("fromText", with_to_s { Engine.call("fromText", "deep") })
    assert_equal 0, overlaps - before
  end

  def test_waiters_enter_in_arrival_order
    gate = Queue.new
    holder = hold_engine(gate)
    order = Queue.new
    waiters = Array.new(4) do |k|
      thread = Thread.new do
        call("guarded", with_to_s do
                          order << k
                          "w"
                        end)
      end
      Waiting.wait_until_parked(thread)
      thread
    end
    gate << :open
    [holder, *waiters].each(&:join)
    assert_equal [0, 1, 2, 3], Array.new(4) { order.pop }
  ensure
    gate << :open
  end

  # A call leaving with control flow parked on it (its conversion threw,
  # or killed its thread) hands the engine on while others still wait in
  # line: the control flow reaches its caller unchanged, and both get in.
  def test_control_flow_parked_on_a_leaving_call_survives_handing_the_engine_on
    { "throw" => [-> { throw :away, :thrown }, :thrown],
      "kill" => [-> { Thread.current.kill }, nil] }.each do |name, (leave, outcome)|
      before = overlaps
      entered = Queue.new
      gate = Queue.new
      holder = Thread.new do
        Thread.current.report_on_exception = false
        catch(:away) do
          call("guarded", with_to_s do
                            entered << true
                            gate.pop
                            leave.call
                            "never"
                          end)
          :returned
        end
      end
      entered.pop
      waiters = Array.new(2) do
        Thread.new { call("guarded", "w") }.tap { |thread| Waiting.wait_until_parked(thread) }
      end
      gate << :go
      # A thread that ended, thrown out of its call or killed, reads false.
      assert_equal [outcome, false], [Waiting.value_of(holder, "#{name}: the holder to end"), holder.status], name
      waiters.each { |thread| Waiting.value_of(thread, "#{name}: a waiter to get in") }
      assert_equal 0, overlaps - before, name
    end
  end

  def test_a_waiting_call_ends_at_once_when_interrupted_and_never_enters
    before = entries
    gate = Queue.new
    holder = hold_engine(gate)

    killed = Thread.new { call("count") }
    Waiting.wait_until_parked(killed)
    killed.kill
    Waiting.value_of(killed, "a killed waiter to end while the engine is still busy")

    raised = Thread.new do
      Thread.current.report_on_exception = false
      call("count")
    end
    Waiting.wait_until_parked(raised)
    raised.raise(IOError, "stop waiting")
    error = assert_raises(IOError) { Waiting.value_of(raised) }
    assert_equal "stop waiting", error.message

    # The deadline's length is no bet: the engine stays busy until after it.
    timed = Thread.new do
      Timeout.timeout(0.2) { call("count") }
    rescue Timeout::Error
      :timed_out
    end
    assert_equal :timed_out, Waiting.value_of(timed, "a Timeout to end a waiting call")

    gate << :open
    holder.join
    # The holder's call and this one, nothing in between.
    assert_equal before + 2, entries, "no interrupted waiter entered the engine"
    assert_equal 2, call("count", 1)
  ensure
    gate << :open
  end

  # The interrupted waiter was the next in line: the engine must pass on to
  # the one after it, not stay reserved for the dead thread.
  def test_the_engine_passes_over_a_waiter_killed_in_line
    gate = Queue.new
    holder = hold_engine(gate)
    first = Thread.new { call("count") }
    Waiting.wait_until_parked(first)
    second = Thread.new { call("count", 1) }
    Waiting.wait_until_parked(second)
    first.kill
    Waiting.value_of(first)
    gate << :open
    holder.join
    assert_equal 2, Waiting.value_of(second)
  ensure
    gate << :open
  end

  # In a child forked while another thread is inside the engine, that
  # thread does not exist: the engine must not wait for it forever. Forks
  # through Ruby's methods wait for the engine (fork_test.rb); this one goes
  # around that, as a fork made below Ruby does.
  def test_a_child_forked_while_another_thread_is_inside_can_call
    skip "no fork here" unless Process.respond_to?(:fork)
    skip Staging::FORK_UNSAFE if Staging::FORK_UNSAFE

    # The fork as Ruby defines it (Process._fork from 3.1 on, Process.fork
    # before), taken before the extension guards it.
    out, err, status = run_fresh(<<~RUBY, "the child waited for a thread it does not have")
      unguarded = Process.method(Process.respond_to?(:_fork) ? :_fork : :fork).unbind
      require "rubynxapi23"
      gate = Queue.new
      inside = Queue.new
      slow = Object.new
      slow.define_singleton_method(:to_s) { inside << true; gate.pop; "slow" }
      holder = Thread.new { RubyNxApi.callMethod("toText", slow) }
      inside.pop
      pid = unguarded.bind(Process).call
      exit!(RubyNxApi.callMethod("count", 1) == 2 ? 0 : 1) if pid.nil? || pid.zero?
      child = Process.wait2(pid)[1]
      gate << true
      holder.join
      puts child.exitstatus
    RUBY
    assert_equal "0\n", out, err
    assert_predicate status, :success?
  end

  # A to-Ruby service that raises leaves the engine without returning; the
  # engine must be free again, for this thread and for others.
  def test_an_escape_through_a_to_ruby_service_leaves_the_engine_free
    before = overlaps
    assert_raises(ArgumentError) { call("fromBytes", -1) }
    threads = Array.new(2) do
      Thread.new do
        call("guarded", with_to_s do
                          sleep 0.01
                          "after"
                        end).unpack1("l<")
      end
    end
    assert_equal([1, 1], threads.map { |thread| Waiting.value_of(thread) })
    assert_equal 0, overlaps - before
    # The abandoned call is no longer current: control flow met in a
    # later call is delivered by that call.
    assert_equal :thrown, catch(:away) { read_text(with_to_s { throw :away, :thrown }) }

    # Escaping from a call made by a conversion ends only that inner call.
    escaping = with_to_s { Engine.call("fromBytes", -1) }
    assert_equal [0, 1], call("guarded", escaping, "x").unpack("l<*")
    assert_equal 2, Thread.new { call("count", 1) }.value
  end

  # The one way to deadlock: a conversion waits for a thread that itself
  # needs the engine. The interpreter sees it, as it sees any deadlock.
  def test_the_interpreter_detects_a_conversion_waiting_for_a_thread_that_needs_the_engine
    script = <<~RUBY
      $LOAD_PATH.unshift(#{STAGED.inspect})
      require "rubynxapi23"
      done = Queue.new
      helper = Thread.new { RubyNxApi.callMethod("count"); done << :ok }
      waiting = Object.new
      waiting.define_singleton_method(:to_s) do
        Thread.pass while helper.alive? && helper.status != "sleep"
        done.pop
        "never"
      end
      RubyNxApi.callMethod("toText", waiting)
    RUBY
    # No watchdog inside: a thread sleeping with a deadline is not stuck,
    # and would keep the interpreter from seeing the deadlock.
    _, stderr, status = run_fresh(script, "the deadlock was not detected")
    refute status.success?
    assert_match(/No live threads left. Deadlock\?/, stderr)
  end

  # The main thread waits for the engine; a trap handler runs in it, and the
  # engine is handed over while the handler runs. The hand-over stays
  # queued for the waiter, which enters once the handler is done, and a
  # handler that calls the engine itself goes before its own thread's wait.
  # Each step waits for the one before: the signal for the main thread to be
  # waiting, the holder for the handler to run, the first handler for the
  # holder to have handed the engine over and ended.
  def test_a_signal_handler_during_the_wait_never_loses_the_hand_over
    script = <<~RUBY
      $LOAD_PATH.unshift(#{STAGED.inspect})
      require "rubynxapi23"
      main = Thread.current
      inside = Queue.new
      handled = Queue.new
      state = {}
      slow = Object.new
      slow.define_singleton_method(:to_s) do
        inside << true
        sleep 0.001 until state[:handling]
        "slow"
      end
      trap("USR1") do
        state[:handling] = true
        sleep 0.001 while state[:holder].alive?
        handled << :slept
      end
      trap("USR2") do
        state[:handling] = true
        handled << RubyNxApi.callMethod("count", 1, 2)
      end
      %w[USR1 USR2].each do |signal|
        state[:handling] = false
        state[:holder] = Thread.new { RubyNxApi.callMethod("toText", slow) }
        inside.pop
        Thread.new do
          sleep 0.001 until main.stop?
          Process.kill(signal, Process.pid)
        end
        RubyNxApi.callMethod("count")
        state[:holder].join
        puts handled.pop
      end
      puts RubyNxApi.callMethod("count", 1)
    RUBY
    stdout, stderr, status = run_fresh(script, "a hand-over was lost")
    assert_equal "slept\n3\n2\n", stdout, stderr
    assert_predicate status, :success?
  end
end
