# frozen_string_literal: true

require "test_helper"
require_relative "../support/twin_scripts"

# A thread that ends, or is killed, while one of its fibers is suspended
# inside a call can never give the engine back. The callers already in line
# then get it, in order, as the waiter of a Mutex held by a fiber of an
# ended thread gets the Mutex; a caller arriving later goes behind them.
class DeadOwnerTest < Minitest::Test
  include TwinScripts

  # The owner's fiber takes the engine (the twin: a Mutex) and yields
  # inside; two waiters line up behind it, one after the other; the owner's
  # thread then ends as the case says, and a newcomer arrives once it is
  # gone. Prints who got in, in order.
  SCRIPT = <<~RUBY
    lock = Mutex.new
    order = Queue.new
    # Who got in is noted while inside: the order of leaving is the threads'.
    take = lambda do |name|
      if ENGINE
        RubyNxApi.callMethod("toText", with_to_s { order << name; name.to_s })
      else
        lock.synchronize { order << name }
      end
    end
    inside = Queue.new
    gate = Queue.new
    owner = Thread.new do
      Fiber.new do
        if ENGINE
          RubyNxApi.callMethod("toText", with_to_s { inside << true; Fiber.yield; "owner" })
        else
          lock.lock
          inside << true
          Fiber.yield
        end
      end.resume
      gate.pop
    end
    inside.pop
    waiters = %i[first second].map do |name|
      waiter = Thread.new { take.call(name) }
      Thread.pass until waiter.status == "sleep"
      waiter
    end
    # Stops the owner's watch the way a test suite's stray-thread reaper
    # or a stray Thread#raise would; plain Ruby has nothing to stop.
    stop_watch = lambda do |how|
      next unless ENGINE

      watch = nil
      Thread.pass until (watch = Thread.list.find { |t| t.name == "rubynxapi23 engine owner watch" })
      if how == :kill
        watch.kill
        watch.join
      else
        watch.raise(RuntimeError, "stray")
        Thread.pass until watch.stop?
      end
    end
    ENDING
    begin
      owner.join
    rescue Interrupt
      nil
    end
    newcomer = Thread.new { take.call(:newcomer) }
    (waiters + [newcomer]).each(&:join)
    puts Array.new(order.size) { order.pop }.join(" ")
  RUBY

  ENDINGS = {
    "the owner's thread ends" => "gate << :go",
    "the owner's thread is killed" => "owner.kill",
    "the owner's thread is interrupted" => "owner.report_on_exception = false; owner.raise(Interrupt)",
    # With no newcomer to find the owner gone: the callers in line get the
    # engine from the watch alone.
    "its watch is killed, then the owner's thread ends" => "stop_watch.call(:kill); gate << :go; waiters.each(&:join)",
    "its watch is raised into, then the owner's thread ends" =>
      "stop_watch.call(:raise); gate << :go; waiters.each(&:join)"
  }.freeze

  # The owner's task, under a fiber scheduler, waits inside a conversion
  # when its thread is killed. Where the scheduler lets the thread end
  # (closing it does not wait for the task), the waiter must get in; where
  # the thread lives on, plain Ruby's waiter waits as well, and nothing is
  # judged. The twin gives up on the owner after a few seconds, which only
  # decides whether the case is judged.
  SCHEDULED = <<~RUBY
    lock = Mutex.new
    inside = Queue.new
    owner = Thread.new do
      TestScheduler.run do |task|
        task.async do
          if ENGINE
            RubyNxApi.callMethod("toText", with_to_s { inside << true; Queue.new.pop; "owner" })
          else
            lock.synchronize { inside << true; Queue.new.pop }
          end
        end
      end
    end
    inside.pop
    waiter = Thread.new { ENGINE ? RubyNxApi.callMethod("toText", "waiter") : lock.synchronize { "waiter" } }
    Thread.pass until waiter.status == "sleep"
    owner.kill
    unless owner.join(ENGINE ? 30 : 5)
      puts "the owner lives on"
      exit!(0)
    end
    puts waiter.value.is_a?(String) ? "the waiter got in" : "no"
  RUBY

  def test_a_waiter_gets_the_engine_when_a_scheduled_owner_thread_is_killed
    skip "the test scheduler needs Ruby 3.1 or later" if RUBY_VERSION < "3.1"
    twin, = run_script(SCHEDULED, engine: false)
    skip "plain Ruby's killed thread lives on with its task: #{twin.inspect}" unless twin == ["the waiter got in"]

    lines, err = run_script(SCHEDULED, engine: true)
    assert_equal ["the waiter got in"], lines, err
  end

  def test_callers_in_line_get_the_engine_when_its_owner_thread_ends_inside_a_call
    skip "Ruby #{RUBY_VERSION} suspends no fiber inside a call (the case below)" if RUBY_VERSION < "3.0"
    ENDINGS.each do |name, ending|
      body = SCRIPT.sub("ENDING", ending)
      twin, = run_script(body, engine: false)
      # Judged only where plain Ruby hands the Mutex on at all.
      next unless twin.first.split.sort == %w[first newcomer second]

      lines, err = run_script(body, engine: true)
      assert_equal ["first second newcomer"], lines, "#{name}: #{err}"
    end
  end

  # Before Ruby 3.0 no fiber switches inside rb_protect ("fiber called
  # across stack rewinding barrier"), where a conversion's Ruby code runs:
  # the owner's Fiber.yield fails in its conversion, the call leaves as
  # usual, and no thread can end with a fiber of its inside. The next
  # caller gets the engine at once.
  def test_before_ruby_3_no_fiber_is_suspended_inside_a_call
    skip "Ruby #{RUBY_VERSION} suspends fibers inside calls (the cases above)" unless RUBY_VERSION < "3.0"

    script = <<~RUBY
      yielded = nil
      owner = Fiber.new { convert(with_to_s { yielded = outcome { Fiber.yield }; "owner" }) }
      result = owner.resume
      puts yielded, result, Thread.new { convert("next") }.value
    RUBY
    lines, err = run_script(script, engine: true)
    assert_equal %w[FiberError owner next], lines, err
  end
end
