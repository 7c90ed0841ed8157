# frozen_string_literal: true

require "test_helper"
require_relative "../support/fresh_interpreter"

# An external Enumerator whose fiber is suspended inside its call, resumed
# from a later call's conversion: the earlier call would leave the engine
# while the later one is still inside, and the interpreter offers no way to
# refuse the resumption itself (Enumerator#next switches fibers in C, and a
# fiber that was resumed can only hand its resumer a value or its own end).
# What is promised instead: the later call fails with SuspendedCallError,
# the engine sees the one exit out of order, nothing hangs, and calls go in
# again, from this thread and from others. (What the exit out of order did
# to the engine's own state is the engine's: the stand-in's stays off.)
class SuspendedEnumeratorTest < Minitest::Test
  include FreshInterpreter

  SCRIPT = <<~RUBY
    $LOAD_PATH.unshift(#{STAGED.inspect})
    require "rubynxapi23"
    def with_to_s(&block) = Class.new { define_method(:to_s, &block) }.new
    enum = Enumerator.new do |y|
      RubyNxApi.callMethod("guarded", with_to_s { y << :inside; "a" })
      y << :left
    end
    puts enum.next
    begin
      RubyNxApi.callMethod("guarded", with_to_s { enum.next.to_s })
      puts "the later call returned"
    rescue RubyNxApi::SuspendedCallError => e
      puts e.class
    end
    puts RubyNxApi.callMethod("overlaps")
    puts RubyNxApi.callMethod("count", 1), Thread.new { RubyNxApi.callMethod("guarded", "x").unpack1("l<") }.value
  RUBY

  def test_resuming_it_from_a_later_calls_conversion_fails_that_call_and_leaves_the_engine_usable
    skip "Ruby #{RUBY_VERSION} lets no fiber switch away inside a conversion" if RUBY_VERSION < "3.0"

    stdout, stderr, status = run_fresh(SCRIPT, "the calls after the resumption hung")
    assert_equal "inside\nRubyNxApi::SuspendedCallError\n1\n2\n1\n", stdout, stderr
    assert_predicate status, :success?, stderr
  end
end
