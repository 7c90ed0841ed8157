# frozen_string_literal: true

require "test_helper"
require_relative "../support/twin_scripts"

# A caller's own Thread.handle_interrupt holds its deferred interrupts back
# inside conversions too: a Timeout the caller defers does not cut a
# conversion short, and arrives when the caller allows, as in plain Ruby.
class CallerDeferralTest < Minitest::Test
  include TwinScripts

  # The conversion waits until the caller's Timeout has fired (it is then
  # held back for the caller) and finishes; one that is cut short instead
  # never finishes.
  HOLDER = <<~RUBY
    Late = Class.new(StandardError)
    LateTimeout = Class.new(Timeout::Error)
    LaterTimeout = Class.new(LateTimeout)
    def holder
      with_to_s do
        deadline = Process.clock_gettime(Process::CLOCK_MONOTONIC) + 30
        sleep 0.01 until Thread.pending_interrupt? || Process.clock_gettime(Process::CLOCK_MONOTONIC) > deadline
        finished!
        "held"
      end
    end
    def guarded_holder(error)
      with_to_s do
        Timeout.timeout(0.05, error) { sleep 0.3 }
        finished!
        "slept"
      rescue error
        "fallback"
      end
    end
  RUBY

  # name => body; each is judged against its twin where the twin's
  # conversion ran to its end.
  CASES = {
    "Timeout::Error deferred, Timeout without a class" => <<~RUBY,
      Thread.handle_interrupt(Timeout::Error => :never) { Timeout.timeout(0.05) { convert(holder) } }
    RUBY
    "Timeout::Error deferred, Timeout given it" => <<~RUBY,
      Thread.handle_interrupt(Timeout::Error => :never) { Timeout.timeout(0.05, Timeout::Error) { convert(holder) } }
    RUBY
    "a subclass deferred, Timeout given it" => <<~RUBY,
      Thread.handle_interrupt(LateTimeout => :never) { Timeout.timeout(0.05, LateTimeout) { convert(holder) } }
    RUBY
    "a subclass deferred, Timeout given a subclass of it" => <<~RUBY,
      Thread.handle_interrupt(LateTimeout => :never) { Timeout.timeout(0.05, LaterTimeout) { convert(holder) } }
    RUBY
    "a subclass deferred under a mask naming another" => <<~RUBY,
      Thread.handle_interrupt(LateTimeout => :on_blocking) do
        Thread.handle_interrupt(Late => :immediate) { Timeout.timeout(0.05, LaterTimeout) { convert(holder) } }
      end
    RUBY
    "everything deferred, Timeout given Timeout::Error" => <<~RUBY,
      Thread.handle_interrupt(Exception => :never) { Timeout.timeout(0.05, Timeout::Error) { convert(holder) } }
    RUBY
    "a StandardError deferred, Timeout given it" => <<~RUBY,
      Thread.handle_interrupt(Late => :never) { Timeout.timeout(0.05, Late) { convert(holder) } }
    RUBY
    "the conversion's own Timeout, deferred by the caller" => <<~RUBY,
      Thread.handle_interrupt(Timeout::Error => :never) { convert(guarded_holder(LateTimeout)) }
    RUBY
    "a deferral already holding a Timeout when the call begins" => <<~RUBY
      Thread.handle_interrupt(LateTimeout => :never) do
        Thread.current.raise(LateTimeout, "early")
        [convert(holder), Thread.pending_interrupt?]
      end
    RUBY
  }.freeze

  # Nothing deferred, or the deferral lifted again: the caller's Timeout
  # still cuts the conversion short.
  UNDEFERRED = {
    "Timeout without a class" => "Timeout.timeout(0.05) { convert(holder) }",
    "Timeout given a subclass" => "Timeout.timeout(0.05, LateTimeout) { convert(holder) }",
    "a deferral the caller lifts around the call" => <<~RUBY,
      Thread.handle_interrupt(Timeout::Error => :never) do
        Thread.handle_interrupt(Timeout::Error => :immediate) { Timeout.timeout(0.05, LateTimeout) { convert(holder) } }
      end
    RUBY
    "a subclass deferred, lifted inside by a mask naming Timeout::Error" => <<~RUBY,
      Thread.handle_interrupt(LaterTimeout => :never) do
        Thread.handle_interrupt(Timeout::Error => :immediate) { Timeout.timeout(0.05, LaterTimeout) { convert(holder) } }
      end
    RUBY
    "Timeout::Error deferred, the subclass lifted inside" => <<~RUBY
      Thread.handle_interrupt(Timeout::Error => :never) do
        Thread.handle_interrupt(LateTimeout => :immediate) { Timeout.timeout(0.05, LaterTimeout) { convert(holder) } }
      end
    RUBY
  }.freeze

  # The same deferrals around an Array read: the interrupt held back for
  # the caller does not stop the read either, and every element is read.
  ARRAY_READ = <<~RUBY
    def read_all(values)
      return values.map(&:to_s) && :read unless ENGINE

      RubyNxApi.callMethod("toTextArray", values).unpack1("l<") == 1 ? :read : :refused
    end
    def raise_soon(error)
      target = Thread.current
      Thread.new { Thread.pass until target.stop?; target.raise(error, "late") }
    end
    def values
      [holder, "plain", with_to_s { "after" }]
    end
  RUBY

  ARRAY_CASES = {
    "a RuntimeError deferred" => <<~RUBY,
      Thread.handle_interrupt(RuntimeError => :never) { raise_soon(RuntimeError); $read = read_all(values) }
    RUBY
    "everything deferred" => <<~RUBY,
      Thread.handle_interrupt(Object => :never) { raise_soon(RuntimeError); $read = read_all(values) }
    RUBY
    "Timeout::Error deferred, Timeout without a class" => <<~RUBY,
      Thread.handle_interrupt(Timeout::Error => :never) { Timeout.timeout(0.05) { $read = read_all(values) } }
    RUBY
    "masks nested, the inner one deferring" => <<~RUBY
      Thread.handle_interrupt(RuntimeError => :immediate) do
        Thread.handle_interrupt(StandardError => :never) { raise_soon(RuntimeError); $read = read_all(values) }
      end
    RUBY
  }.freeze

  # Each case is judged where plain Ruby defers it, its twin's second line
  # being DEFERRED (newer Timeouts raise an error of their own without a
  # class, which no Timeout::Error entry holds).
  def assert_deferred_where_the_twin_defers(cases, deferred)
    judged = cases.select do |name, body|
      script = yield(body)
      twin, = run_script(script, engine: false)
      next false unless twin[1] == deferred

      lines, err = run_script(script, engine: true)
      assert_equal twin, lines, "#{name}: #{err}"
    end
    skip "plain Ruby defers none of these on #{RUBY_VERSION}" if judged.empty?
  end

  def test_a_deferral_of_the_callers_holds_for_a_whole_array_read
    assert_deferred_where_the_twin_defers(ARRAY_CASES, "read") do |body|
      "#{HOLDER}#{ARRAY_READ}result = outcome {\n#{body}\n}\nputs result, $read, $finished\n"
    end
  end

  def case_script(body)
    "#{HOLDER}result = outcome {\n#{body}\n}\nputs result, $finished, convert('next')\n"
  end

  def run_case(body, engine:)
    run_script(case_script(body), engine: engine)
  end

  def probed_alone?
    ENV["RUBYNXAPI23_TEST_HANDLE_INTERRUPT_ONLY"] == "1" && !Class.method_defined?(:subclasses)
  end

  def test_a_timeout_the_caller_defers_stays_deferred_inside_conversions
    # Deferring through Thread.handle_interrupt, the caller's masks are
    # probed class by class, and before 3.1 a class cannot list its
    # subclasses: only Timeout::Error itself is asked about there.
    cases = CASES.reject { |_, body| probed_alone? && body.include?("LateTimeout") }
    assert_deferred_where_the_twin_defers(cases, "true") { |body| case_script(body) }
  end

  # Where the caller's mask says nothing, the conversion is cut short as
  # before, whatever the probing of the caller's masks did.
  def test_a_timeout_nobody_defers_still_cuts_the_conversion_short
    UNDEFERRED.each do |name, body|
      next if probed_alone? && body.include?("LateTimeout =>")

      twin, = run_case(body, engine: false)
      lines, err = run_case(body, engine: true)
      assert_equal [twin[0], "false", "next"], lines, "#{name}: #{err}"
    end
  end
end
