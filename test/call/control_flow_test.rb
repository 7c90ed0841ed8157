# frozen_string_literal: true

require "test_helper"
require_relative "../support/engine"
require_relative "../support/gc_mode"
require "timeout"

# A conversion swallows errors, and only errors: anything else met while
# Ruby code runs for the engine is delivered once the engine returns.
class ControlFlowTest < Minitest::Test
  prepend GcMode
  include Engine

  def test_swallowed_errors_do_not_leak_into_the_error_record
    [StandardError, ArgumentError, NotImplementedError, SyntaxError].each do |error|
      assert_equal 0, read_text(with_to_s { raise error, "swallowed" }).first
      assert_nil $!, "#{error} must not be left in $!"
    end
    assert_equal 0, read_double("x").first
    assert_nil $!
  end

  def test_a_swallowed_error_keeps_the_callers_own_exception_in_rescue
    raise IOError, "mine"
  rescue IOError => e
    assert_equal 0, read_text(with_to_s { raise "swallowed" }).first
    assert_same e, $!
  end

  def test_non_errors_are_delivered_after_the_engine_returns
    [Interrupt, SystemExit, NoMemoryError, SignalException.new("TERM"), Exception].each do |error|
      raised = assert_raises(error.is_a?(Class) ? error : error.class) { read_text(with_to_s { raise error }) }
      assert_kind_of Exception, raised
    end
    assert_raises(SystemStackError) do
      deep = with_to_s { deep.to_s }
      read_text(deep)
    end
  end

  # Once control flow is pending, no later conversion of the call runs Ruby code.
  def test_throw_reaches_its_catch_and_stops_later_conversions
    later_ran = false
    caught = catch(:done) do
      call("toTexts", with_to_s { throw :done, :thrown }, with_to_s do
                                                            later_ran = true
                                                            "later"
                                                          end)
      :not_thrown
    end
    assert_equal :thrown, caught
    refute later_ran
  end

  # Pending state belongs to one call: an inner call's throw, caught inside
  # the outer conversion, leaves the outer call untouched.
  def test_reentered_calls_keep_their_own_pending_state
    inner = with_to_s do
      catch(:inner) { Engine.call("toTexts", with_to_s { throw :inner }) }
      Engine.call("fromText", "inner ok")
    end
    rc, _, items = read_text_array(["a", inner, "c"]).values_at(0, 1, 3)
    assert_equal 1, rc
    assert_equal ["a", "inner ok", "c"], items.map(&:last)
  end

  # What a conversion parked is delivered even when the engine then builds
  # its result with a length the interpreter refuses: the builder makes
  # nothing once the call has control flow to deliver.
  def test_parked_control_flow_wins_over_a_builder_that_would_raise
    killed = Thread.new do
      Engine.call("bytesAfterTexts", -1, with_to_s { Thread.current.kill })
      :survived
    end
    assert_nil killed.value, "the killed thread ended, rather than catch an ArgumentError"
    assert_equal :thrown, catch(:away) { call("bytesAfterTexts", -1, with_to_s { throw :away, :thrown }) }

    entered = Queue.new
    stop = Class.new(StandardError)
    raised = Thread.new do
      Thread.current.report_on_exception = false
      Engine.call("bytesAfterTexts", -1, with_to_s do
        entered << true
        Waiting.wait_until("the error held back for the conversion") { Thread.pending_interrupt? }
        "slow"
      end)
    end
    entered.pop
    raised.raise(stop, "deferred")
    assert_raises(stop) { Waiting.value_of(raised) }
    assert_raises(ArgumentError) { call("bytesAfterTexts", -1, "plain") }
  end
end
