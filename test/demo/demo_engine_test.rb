# frozen_string_literal: true

require "test_helper"
require "open3"

# The demonstration engine, staged beside the extension in a process of its
# own (the suite's has the stand-in engine loaded). It keeps count of calls
# that overlap, and follows its own rules when a to-Ruby service leaves it
# without returning. Under a memory checker the process runs under it too.
class DemoEngineTest < Minitest::Test
  ESCAPING_STRING = File.join(Staging::BUILD, "engines", "escaping_string", "libescapingstring.so")

  def checked_command
    return [] unless ENV["RUBYNXAPI23_UNDER_VALGRIND"]

    # The reports go where rake test:valgrind reads every process's.
    %W[valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect --num-callers=40
       --xml=yes --xml-file=#{File.join(Staging::ROOT, 'tmp/valgrind')}/%p.xml]
  end

  # A sanitizer's runtime, preloaded by rake test:asan, must stay first;
  # valgrind's own preloads are its to set (it drops the variable at exec).
  def preloads(preload)
    inherited = ENV.fetch("LD_PRELOAD", "").split(/[ :]/).reject { |path| path.empty? || path.include?("vgpreload") }
    [*inherited, preload].join(" ")
  end

  def run_demo(script, preload: nil)
    dir = Staging.stage(Dir.mktmpdir("rubynxapi23-demo"), engine: "demo")
    env = preload ? { "LD_PRELOAD" => preloads(preload) } : {}
    out, err, status = Open3.capture3(env, *checked_command, RbConfig.ruby, "-I", dir, "-e", <<~RUBY)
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
    # Before 3.0 a fiber cannot switch out of a conversion ("fiber called
    # across stack rewinding barrier"), so no two can interleave in the engine.
    skip "fibers cannot switch inside a conversion before Ruby 3.0" if RUBY_VERSION.to_f < 3.0
    # Nor does valgrind follow fiber stack switches (see the fiber tests).
    skip "valgrind cannot follow fiber stack switches" if ENV["RUBYNXAPI23_UNDER_VALGRIND"]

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

  # fromBytes made to raise inside barChart, at the top and from a call
  # nested in a conversion: the error reaches the caller, nothing the call
  # read or drew is lost (the checker of this run would report it at exit),
  # and no call is left counted as inside: calls from another thread and
  # fibers afterwards are no overlaps.
  def test_a_to_ruby_service_that_escapes_leaves_nothing_behind
    out = run_demo(<<~RUBY, preload: ESCAPING_STRING)
      title = "escape-in-fromBytes"
      labels = Array.new(50) { |i| "label \#{i}" }
      values = Array.new(50) { |i| i * 1.5 }
      3.times do
        call("barChart", title, labels, values)
        puts "returned"
      rescue NoMemoryError => e
        puts e.message
      end
      nested = Class.new do
        define_method(:to_s) do
          call("barChart", "escape-in-fromBytes", %w[a], [1])
        rescue NoMemoryError => e
          "nested: \#{e.message.tr('-', ' ')}"
        end
      end
      puts call("barChart", "outer", [nested.new], [1])[/nested: [^<]*/]
      Thread.new { call("barChart", "other thread", labels, values) }.join
      Fiber.new { call("summary", values) }.resume
      puts call("barChart", "fine", labels, values).start_with?("<svg")
      puts call("overlaps")
    RUBY
    assert_equal <<~TEXT, out
      escape-in-fromBytes
      escape-in-fromBytes
      escape-in-fromBytes
      nested: escape in fromBytes
      true
      0
    TEXT
  end
end
