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

  # Fibers of one thread that would leave the engine out of order: the
  # extension ends the suspended call first, so the engine counts nothing.
  # With that rule removed, the soak's fiber server shows the counter at
  # work (nearly one overlapping call per request).
  def test_fibers_switching_inside_the_engine_leave_it_in_order
    skip "Ruby #{RUBY_VERSION} lets no fiber switch away inside a conversion" if RUBY_VERSION < "3.0"
    out = run_demo(<<~RUBY)
      yielding = Class.new { define_method(:to_s) { Fiber.yield || "label" } }
      first = Fiber.new { call("barChart", "first", [yielding.new], [1]) }
      second = Fiber.new do
        call("barChart", "second", [yielding.new], [2])
      rescue RubyNxApi::SuspendedCallError
        puts "second ended"
      end
      first.resume
      second.resume
      first.resume
      puts call("overlaps")
    RUBY
    assert_equal "second ended\n0\n", out
  end
end
