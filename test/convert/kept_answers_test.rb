# frozen_string_literal: true

require "test_helper"
require "open3"

# Whether Integer#to_f, Rational#to_f, String#to_s, Symbol#to_s and
# Integer#to_s are still the built-ins, and whether $VERBOSE is on, is asked once and kept until Ruby
# code runs. In each case a conversion's Ruby code changes one of them in
# the middle of a call, after the answer was kept; every later read of that
# call must give what a call made after the change gives. (Whether the
# interpreter's numeric read honours a redefined to_f differs between
# interpreters; the texts' to_s is honoured everywhere.) A redefinition
# cannot be undone, so each case runs in a fresh process, and answers
# [[what the call read, what it should have read], ...].
class KeptAnswersTest < Minitest::Test
  PRELUDE = <<~'RUBY'
    require "test_helper"
    require "support/engine"
    $VERBOSE = false
    integers_times_ten = -> { Integer.prepend(Module.new { def to_f; super * 10; end }) }
    rationals_times_ten = -> { Rational.prepend(Module.new { def to_f; super * 10; end }) }
    strings_upcased = -> { String.prepend(Module.new { def to_s; upcase; end }) }
    # Leaves the engine's operation names alone, for calls after it.
    titles_upcased = -> { String.prepend(Module.new { def to_s; self == "title" ? upcase : self; end }) }
    symbols_upcased = -> { Symbol.prepend(Module.new { def to_s; super.upcase; end }) }
    integers_signed = -> { Integer.prepend(Module.new { def to_s; "+#{super}"; end }) }
    # An object read as a number whose to_f runs the block and answers f.
    to_f_running = ->(f, &block) { Class.new { define_method(:to_f) { block.call; f } }.new }
    read_double = ->(value) { Engine.call("toDouble", value).unpack("l<E") }
  RUBY

  CASES = {
    "Ruby code between two calls; the next call's text read" => <<~'RUBY',
      Engine.read_text("x")
      titles_upcased.call
      [[Engine.read_text("title")[2], "TITLE"]]
    RUBY
    "an element's to_s; the Symbols and Integers after it in the same Array" => <<~'RUBY',
      changed = with_to_s { symbols_upcased.call; integers_signed.call; "t" }
      [[Engine.read_text_array([:a, 1, changed, :b, 2])[3].map(&:last), %w[a 1 t B +2]]]
    RUBY
    "Ruby code between two calls; the next call's Symbol and Integer" => <<~'RUBY',
      Engine.read_text(:x)
      Engine.read_text(7)
      symbols_upcased.call
      integers_signed.call
      [[Engine.read_text(:title)[2], "TITLE"], [Engine.read_text(-7)[2], "+-7"]]
    RUBY
    "an element's to_s; the Strings after it in the same Array" => <<~'RUBY',
      [[Engine.read_text_array(["a", with_to_s { strings_upcased.call; "t" }, "b"])[3].map(&:last), %w[a t B]]]
    RUBY
    # Then the reader asks for no interrupts after an element: the one
    # queued is no sign of this call's.
    "an element's to_s while the caller defers an interrupt of its own; the Strings after it" => <<~'RUBY',
      stop = Class.new(StandardError)
      read = nil
      begin
        Thread.handle_interrupt(Object => :never) do
          Thread.current.raise(stop)
          read = Engine.read_text_array(["a", with_to_s { strings_upcased.call; "t" }, "b"])[3].map(&:last)
        end
      rescue stop
        nil
      end
      [[read, %w[a t B]]]
    RUBY
    # The nested call keeps the answer, the redefinition follows it, and
    # the outer call's read of its argument comes after both.
    "the operation's to_s, after a nested call kept the answer; the text read after it" => <<~'RUBY',
      text_op = with_to_s do
        Engine.read_text("x")
        strings_upcased.call
        "fromText"
      end
      [[Engine.call(text_op, "title"), "TITLE"]]
    RUBY
    "a number's to_f, after a nested call kept the answer; the text read after it" => <<~'RUBY',
      number = to_f_running.call(5.0) do
        Engine.read_text("x")
        strings_upcased.call
      end
      [[Engine.call("example", number, "title", [1]), "5|TITLE|1"]]
    RUBY
    "a title's to_s, after a toInt kept the answer; the series after it" => <<~'RUBY',
      read = Engine.call("example", 5, with_to_s { integers_times_ten.call; "t" }, [1, 2])
      [[read, "5|t|#{Engine.call('fromDoubleArray', [1, 2]).map { |f| format('%g', f) }.join(',')}"]]
    RUBY
    "an element's to_f; the Integers after it in the same Array" => <<~'RUBY',
      read = Engine.call("fromDoubleArray", [1, to_f_running.call(2.0) { integers_times_ten.call }, 3, 2**70])
      [[read.drop(2), Engine.call("fromDoubleArray", [3, 2**70])]]
    RUBY
    "an element's to_f; the Rationals after it in the same Array" => <<~'RUBY',
      read = Engine.call("fromDoubleArray", [Rational(1, 2), to_f_running.call(2.0) { rationals_times_ten.call },
                                             Rational(3, 2)])
      [[read.drop(2), Engine.call("fromDoubleArray", [Rational(3, 2)])]]
    RUBY
    "the operation's to_s, after a nested call kept the answer; the number read after it" => <<~'RUBY'
      op = with_to_s do
        read_double.call(3)
        integers_times_ten.call
        "toDouble"
      end
      read = Engine.call(op, 3).unpack("l<E")
      [[read, read_double.call(3)]]
    RUBY
  }.freeze

  def run_case(name, script)
    out, err, status = Open3.capture3(RbConfig.ruby, "-I", File.join(Staging::ROOT, "test"), "-e",
                                      "#{PRELUDE}STDOUT.write(Marshal.dump(begin\n#{script}\nend))")
    assert status.success?, "#{name}: #{err}"
    Marshal.load(out) # rubocop:disable Security/MarshalLoad -- our own child's bytes
  end

  def test_a_change_made_by_ruby_code_is_honoured_by_every_later_read_of_the_call
    CASES.each do |name, script|
      run_case(name, script).each { |read, expected| assert_equal expected, read, name }
    end
  end

  # A Bignum out of the Float range warns, when $VERBOSE is on, through
  # Warning.warn: Ruby code, in the middle of the interpreter's own read, and
  # Ruby code lets interrupts in. One that lands in Warning.warn stops the
  # rest of the Array, as after any other Ruby code, whether $VERBOSE was on
  # before the call or was turned on by an element before the Bignum.
  def test_an_interrupt_during_a_bignums_warning_stops_the_rest_of_the_array
    { "before the call" => "$VERBOSE = true\nfirst = 1",
      "by an element" => "first = to_f_running.call(1.0) { $VERBOSE = true }" }.each do |name, verbose|
      script = <<~RUBY
        stop = Class.new(StandardError)
        entered = Queue.new
        log = []
        Warning.singleton_class.prepend(Module.new do
          # Returns once the interrupt waits, so that it lands inside the
          # warning however slowly the test's thread runs.
          define_method(:warn) do |*|
            entered << true
            Waiting.wait_until("the interrupt held back for the warning") { Thread.pending_interrupt? }
          end
        end)
        #{verbose}
        later = to_f_running.call(2.0) { log << :later_ran }
        reader = Thread.new do
          Engine.call("fromDoubleArray", [first, 2**2000, later])
        rescue stop => e
          e
        end
        entered.pop
        reader.raise(stop)
        [[reader.value.class == stop, true], [log, []]]
      RUBY
      run_case(name, script).each { |read, expected| assert_equal expected, read, "$VERBOSE on #{name}" }
    end
  end
end
