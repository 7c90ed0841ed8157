# frozen_string_literal: true

require "test_helper"
require "open3"

# The demonstration engine, staged beside the extension in a process of its
# own (this one has the stand-in engine loaded): it keeps count of calls
# that overlap, and counts none for calls that nest properly.
class DemoEngineTest < Minitest::Test
  def run_demo(script)
    dir = Staging.stage(Dir.mktmpdir("rubynxapi23-demo"), engine: "demo")
    out, err, status = Open3.capture3(RbConfig.ruby, "-I", dir, "-e", <<~RUBY)
      require "rubynxapi23"
      def call(*args)
        RubyNxApi.callMethod(*args)
      end
      #{script}
    RUBY
    assert status.success?, err
    out
  ensure
    FileUtils.rm_rf(dir) if dir
  end

  def test_nested_calls_in_order_are_not_overlaps
    out = run_demo(<<~RUBY)
      nesting = Class.new { define_method(:to_s) { RubyNxApi.callMethod("summary", [1, 2]).inspect } }
      call("barChart", "t", [nesting.new, nesting.new], [1, 2])
      Thread.new { call("barChart", "t", [nesting.new], [3]) }.join
      fiber = Fiber.new { call("barChart", "t", [nesting.new], [4]) }
      fiber.resume
      puts call("overlaps")
    RUBY
    assert_equal "0\n", out
  end

  # Fibers of one thread inside at once: a call that leaves while one that
  # entered after it is still inside counts, once per such exit; a call
  # that enters and leaves while another fiber's is suspended does not.
  def test_a_call_leaving_before_one_that_entered_after_it_counts
    out = run_demo(<<~RUBY)
      yielding = Class.new { define_method(:to_s) { Fiber.yield || "label" } }
      first = Fiber.new { call("barChart", "first", [yielding.new], [1]) }
      second = Fiber.new { call("barChart", "second", [yielding.new], [2]) }
      first.resume
      second.resume
      first.resume
      puts call("overlaps")
      second.resume
      puts call("overlaps")
      third = Fiber.new { call("barChart", "third", [yielding.new], [3]) }
      third.resume
      call("summary", [1])
      puts call("overlaps")
      resuming = Class.new { define_method(:to_s) { third.resume.class.name } }
      call("barChart", "main", [resuming.new], [4])
      puts call("overlaps")
    RUBY
    assert_equal "1\n1\n1\n2\n", out
  end
end
