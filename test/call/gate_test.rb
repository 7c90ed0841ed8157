# frozen_string_literal: true

require "test_helper"
require_relative "../support/fresh_interpreter"

# Ruby code run for a call in progress goes through one gate, which names
# the call's owner first and keeps what Ruby code raises from unwinding
# through the engine. These are the first conversions of a process, the
# only ones that find Timeout loaded since the extension was and the
# interrupt mask still to be made: each runs in an interpreter of its own.
class GateTest < Minitest::Test
  include FreshInterpreter

  PRELUDE = <<~RUBY
    require "rubynxapi23"
    slow = Object.new
    slow.define_singleton_method(:to_s) { "slow" }
  RUBY

  # A signal that arrives while the engine reads plain Strings is held
  # until Ruby code runs, at the first conversion that needs it. There it
  # is the call's to deliver once the engine returns, and the engine is
  # free again for this thread and any other.
  TIMEOUT_LOADED = {
    "before the extension" => ['require "timeout"', ""],
    "after the extension" => ["", 'require "timeout"'],
    "not at all" => ["", ""]
  }.freeze

  def test_an_interrupt_held_before_the_first_slow_conversion_is_delivered_after_the_engine
    TIMEOUT_LOADED.each do |case_name, (before, after)|
      # Probing the caller's masks by raising into the thread takes the
      # held signal's place before 3.0, once Timeout is loaded.
      next if case_name != "not at all" && RUBY_VERSION < "3.0" && ENV["RUBYNXAPI23_TEST_HANDLE_INTERRUPT_ONLY"] == "1"

      out, err, status = run_fresh(<<~RUBY)
        #{before}
        #{PRELUDE}
        #{after}
        trap("USR2") { raise Interrupt }
        outcome = begin
          RubyNxApi.callMethod("signalThenTexts", "plain", slow, "plain")
          :returned
        rescue Interrupt
          :interrupted
        end
        other = Thread.new { RubyNxApi.callMethod("count", 1) }.value
        p [outcome, other, RubyNxApi.callMethod("count", 1, 2), RubyNxApi.callMethod("writtenOnFailure")]
      RUBY
      assert status.success?, "Timeout loaded #{case_name}: #{out}#{err}"
      assert_equal "[:interrupted, 2, 3, 0]", out.lines.last&.chomp, "Timeout loaded #{case_name}"
    end
  end

  # An interrupt the conversion itself lets in (a Thread#raise of an error,
  # held back until the conversion ends) arrives once its text is made: the
  # text counts as made, so the engine frees it, and the interrupt is the
  # caller's. Choosing the mask asks the caller's own masks once Timeout is
  # loaded, which changes nothing here.
  def test_an_interrupt_held_until_a_finished_conversion_ends_leaves_its_text_to_the_engine
    TIMEOUT_LOADED.each do |case_name, (before, after)|
      out, err, status = run_fresh(<<~RUBY)
        #{before}
        #{PRELUDE}
        #{after}
        late = Object.new
        late.define_singleton_method(:to_s) { Thread.current.raise("late"); "late" }
        outcome = begin
          RubyNxApi.callMethod("toTexts", late, "plain")
          :returned
        rescue RuntimeError => e
          e.message
        end
        p [outcome, RubyNxApi.callMethod("count", 1), RubyNxApi.callMethod("writtenOnFailure")]
      RUBY
      assert status.success?, "Timeout loaded #{case_name}: #{out}#{err}"
      assert_equal '["late", 2, 0]', out.lines.last&.chomp, "Timeout loaded #{case_name}"
    end
  end

  # Ruby code that runs during the call (a TracePoint stands in for any
  # hook) lets another thread try to call the engine: it waits, whether it
  # was the engine's last owner and still lives or that owner has ended.
  # That Ruby code is a conversion's, or an exception's initialize when a
  # builder refuses its arguments.
  CALLS = {
    "a slow conversion" => ['RubyNxApi.callMethod("guarded", slow).unpack("l<*")', "[1]"],
    "a refused builder" => ['begin; RubyNxApi.callMethod("bytesAfterTexts", -1, "plain"); rescue ArgumentError; end',
                            "nil"]
  }.freeze
  EARLIER_OWNER = {
    "alive, calling again" => <<~RUBY,
      go = Queue.new
      other = Thread.new do
        RubyNxApi.callMethod("toText", slow)
        go.pop
        $trying = true
        RubyNxApi.callMethod("guarded", "other")
      end
      Thread.pass until other.stop?
      start = -> { go << true; other }
    RUBY
    "ended, another thread calling" => <<~RUBY
      Thread.new { RubyNxApi.callMethod("toText", slow) }.join
      start = -> { Thread.new { $trying = true; RubyNxApi.callMethod("guarded", "newcomer") } }
    RUBY
  }.freeze

  def test_ruby_code_run_for_a_call_lets_no_other_thread_in
    EARLIER_OWNER.to_a.product(CALLS.to_a).each do |(case_name, setup), (call_name, (call, outcome))|
      out, err, status = run_fresh(<<~RUBY)
        #{PRELUDE}
        $trying = false
        #{setup}
        require "timeout"
        armed = false
        tried = nil
        trace = TracePoint.new(:c_call, :call) do |tp|
          next unless armed && Thread.current == Thread.main && tp.method_id != :callMethod

          armed = false
          tried = start.call
          Thread.pass until ($trying && tried.stop?) || !tried.alive?
        end
        trace.enable
        armed = true
        mine = #{call}
        trace.disable
        p [tried.nil?, mine, tried.value.unpack("l<*"), RubyNxApi.callMethod("overlaps")]
      RUBY
      assert status.success?, "earlier owner #{case_name}, #{call_name}: #{out}#{err}"
      assert_equal "[false, #{outcome}, [1], 0]", out.lines.last&.chomp, "earlier owner #{case_name}, #{call_name}"
    end
  end

  # The caller's masks are read, not probed: nothing is raised into the
  # thread to learn them, so a TracePoint on raise (an error tracker's)
  # sees no exception of the extension's, whatever the caller defers.
  def test_learning_the_callers_masks_raises_nothing
    skip "deferring through Thread.handle_interrupt probes them" if ENV["RUBYNXAPI23_TEST_HANDLE_INTERRUPT_ONLY"] == "1"
    out, err, status = run_fresh(<<~RUBY)
      require "timeout"
      #{PRELUDE}
      raised = []
      trace = TracePoint.new(:raise) { |tp| raised << tp.raised_exception.class }
      [{}, { Timeout::Error => :never }, { Class.new(Timeout::Error) => :on_blocking, RuntimeError => :never }].each do |mask|
        Thread.handle_interrupt(mask) { trace.enable { RubyNxApi.callMethod("toTexts", slow, "plain", slow) } }
      end
      p raised
    RUBY
    assert status.success?, err
    assert_equal "[]", out.lines.last&.chomp
  end

  # A conversion's mask stays on the thread's stack for the call's next
  # one, and goes before any other Ruby code and as the call ends, however
  # it ends: after each call a Thread#raise of a RuntimeError arrives at
  # once.
  def test_the_conversions_mask_is_gone_once_the_call_ends
    out, err, status = run_fresh(<<~RUBY)
      #{PRELUDE}
      failing = Object.new
      def failing.to_s
        raise "refused"
      end
      throwing = Object.new
      def throwing.to_s
        throw :out
      end
      arrives = lambda do
        Thread.current.raise("now")
        :held
      rescue RuntimeError
        :arrived
      end
      calls = [
        -> { RubyNxApi.callMethod("toTexts", slow, slow, "plain") },
        -> { RubyNxApi.callMethod("toTextArray", [slow, :a, slow]) },
        -> { RubyNxApi.callMethod("toTexts", slow, failing) },
        -> { RubyNxApi.callMethod("fail", slow) },
        -> { catch(:out) { RubyNxApi.callMethod("toTexts", slow, throwing) } },
        -> { RubyNxApi.callMethod("toTexts", slow, Object.new.tap { |o| o.define_singleton_method(:to_s) { Thread.current.kill } }) }
      ]
      p(calls.map do |call|
        Thread.new do
          begin
            call.call
          rescue StandardError
            nil
          end
          arrives.call
        end.value
      end)
    RUBY
    assert status.success?, err
    assert_equal "[:arrived, :arrived, :arrived, :arrived, :arrived, nil]", out.lines.last&.chomp
  end
end
