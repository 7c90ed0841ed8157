# frozen_string_literal: true

require "test_helper"
require_relative "../support/twin_scripts"

# Handing the engine to the next caller in line runs no Ruby code: an
# interrupt pending for the caller that leaves (a Timeout, Thread#kill,
# Ctrl-C, delivered once an engine call that held the interpreter returns)
# reaches that caller after the hand-over, and the callers in line go on.
# Each case runs in an interpreter of its own, beside its twin: a Mutex in
# place of the engine, a long sort in place of the engine's work.
class HandOverTest < Minitest::Test
  include TwinScripts

  # A holds the engine for a second after converting its argument, whose
  # to_s lets B and C line up first. INTERRUPT says what arrives for A
  # while the engine works; with WATCHED, B's thread has owned the engine
  # with a caller behind it before, so its watch is running.
  SCRIPT = <<~RUBY
    # Ctrl-C as Ruby handles it, even where the suite was started with INT
    # ignored (a job put in the background by a shell without job control).
    trap("INT", "DEFAULT")
    lock = Mutex.new
    # Sorting Floats runs in C without an interrupt check: sized to last
    # about a second here.
    work = Array.new(200_000) { rand }
    took = Array.new(3) do
      started = Process.clock_gettime(Process::CLOCK_MONOTONIC)
      work.sort
      Process.clock_gettime(Process::CLOCK_MONOTONIC) - started
    end.min
    work = Array.new((200_000 / took).clamp(200_000, 20_000_000).to_i) { rand }
    hold = lambda do |value|
      if ENGINE
        RubyNxApi.callMethod("holdAfterTexts", 1000, value)
      else
        lock.synchronize { value.to_s; work.sort }
      end
    end
    quick = -> { ENGINE ? RubyNxApi.callMethod("count") : lock.synchronize { 1 } }
    parked = ->(thread) { Thread.pass until thread.stop? }
    jobs = Queue.new
    done = Queue.new
    b = Thread.new { while (job = jobs.pop); done << job.call; end }
    if WATCHED
      inside = Queue.new
      gate = Queue.new
      jobs << -> { hold.call(with_to_s { inside << true; gate.pop; "b" }) }
      inside.pop
      behind = Thread.new { quick.call }
      parked.call(behind)
      gate << true
      done.pop
      behind.join
    end
    inside = Queue.new
    gate = Queue.new
    sent = Queue.new
    a_call = lambda do
      value = with_to_s { inside << true; gate.pop; "a" }
      if INTERRUPT == :timeout
        # The deadline passes inside the call: the Timeout is raised at the
        # latest while the block waits after it.
        Timeout.timeout(0.3) { hold.call(value); sleep 30 }
      else
        hold.call(value)
        # Once sent, the interrupt is A's to get at its next check.
        sent.pop
      end
      :returned
    rescue Exception => e # rubocop:disable Lint/RescueException
      e.class
    end
    a = INTERRUPT == :int ? Thread.main : Thread.new { a_call.call }
    line_up = lambda do
      inside.pop
      jobs << quick
      Thread.pass until jobs.empty? && b.stop?
      c = Thread.new { quick.call }
      parked.call(c)
      unless INTERRUPT == :timeout
        sender = Thread.new do
          sleep 0.3
          INTERRUPT == :kill ? a.kill : Process.kill("INT", Process.pid)
          sent << true
        end
        parked.call(sender)
      end
      gate << true
      c
    end
    if INTERRUPT == :int
      helper = Thread.new { line_up.call }
      puts "a: \#{a_call.call}"
      c = helper.value
    else
      c = line_up.call
      puts "a: \#{a.value.inspect}"
    end
    puts "b: \#{done.pop} c: \#{c.value} after: \#{quick.call}"
    jobs << nil
  RUBY

  INTERRUPTS = { timeout: "Timeout::Error", kill: "nil", int: "Interrupt" }.freeze

  def test_an_interrupt_for_the_leaving_caller_reaches_it_and_the_line_goes_on
    INTERRUPTS.each do |interrupt, outcome|
      [false, true].each do |watched|
        body = "INTERRUPT = #{interrupt.inspect}\nWATCHED = #{watched}\n#{SCRIPT}"
        name = "#{interrupt}, #{watched ? 'the next thread watched' : 'not watched'}"
        expected = ["a: #{outcome}", "b: 1 c: 1 after: 1"]
        assert_equal expected, run_script(body, engine: false).first, "the twin, #{name}"
        lines, err = run_script(body, engine: true)
        assert_equal expected, lines, "#{name}: #{err}"
      end
    end
  end

  # A signal handler that calls the engine, run while a long call holds it
  # with two callers in line, the first on a watched thread: the handler runs
  # once the engine has been handed on, and waits its turn behind them. (No
  # twin: a Mutex cannot be locked in a signal handler.)
  def test_a_signal_handler_calling_the_engine_after_a_long_call_waits_its_turn
    lines, err = run_script(<<~RUBY, engine: true)
      handled = Queue.new
      trap("USR1") { handled << RubyNxApi.callMethod("count", 1, 2) }
      jobs = Queue.new
      done = Queue.new
      b = Thread.new { while (job = jobs.pop); done << job.call; end }
      # B's thread owns the engine once with a caller behind it: it is watched.
      inside = Queue.new
      gate = Queue.new
      jobs << -> { RubyNxApi.callMethod("toText", with_to_s { inside << true; gate.pop; "b" }) }
      inside.pop
      behind = Thread.new { RubyNxApi.callMethod("count") }
      Thread.pass until behind.stop?
      gate << true
      done.pop
      behind.join
      helper = Thread.new do
        inside.pop
        jobs << -> { RubyNxApi.callMethod("count", 1) }
        Thread.pass until jobs.empty? && b.stop?
        c = Thread.new { RubyNxApi.callMethod("count", 1) }
        Thread.pass until c.stop?
        sender = Thread.new { sleep 0.3; Process.kill("USR1", Process.pid) }
        Thread.pass until sender.stop?
        gate << true
        c
      end
      RubyNxApi.callMethod("holdAfterTexts", 1000, with_to_s { inside << true; gate.pop; "a" })
      c = helper.value
      puts "waiters: \#{done.pop} \#{c.value} handler: \#{handled.pop} after: \#{RubyNxApi.callMethod('count')}"
      jobs << nil
      b.join
    RUBY
    assert_equal ["waiters: 2 2 handler: 3 after: 1"], lines, err
  end

  # A caller that finds the engine busy asks whether the owner's thread
  # lives and starts a watch on it: method calls, in which other threads
  # run. Here the owner leaves in the middle of the question (its
  # Thread#alive? lets it), so the engine is free by the time the caller
  # would join the line: it takes the engine instead of waiting for a
  # hand-over nobody is left to make.
  def test_an_owner_that_leaves_while_a_caller_asks_about_it_leaves_the_engine_to_that_caller
    lines, err = run_script(<<~RUBY, engine: true)
      inside = Queue.new
      release = Queue.new
      left = Queue.new
      owner = Thread.new do
        RubyNxApi.callMethod("toText", with_to_s { inside << true; release.pop; "o" })
        left << true
      end
      inside.pop
      caller = Thread.current
      asked = false
      Thread.prepend(Module.new do
        define_method(:alive?) do
          alive = super()
          if Thread.current == caller && !asked
            asked = true
            release << true
            left.pop
          end
          alive
        end
      end)
      puts "asked: \#{RubyNxApi.callMethod('count', 1)} \#{asked} after: \#{RubyNxApi.callMethod('count')}"
      owner.join
    RUBY
    assert_equal ["asked: 2 true after: 1"], lines, err
  end

  # While a caller waits, every object Ruby code can reach is copied and
  # dumped as a heap walker might, the heap collected and compacted: what
  # stands for the waiter is nobody's to reach, and it still gets in.
  def test_nothing_that_stands_for_a_waiting_caller_can_be_reached_and_broken
    lines, err = run_script(<<~RUBY, engine: true)
      inside = Queue.new
      gate = Queue.new
      owner = Thread.new { RubyNxApi.callMethod("toText", with_to_s { inside << true; gate.pop; "o" }) }
      inside.pop
      waiter = Thread.new { RubyNxApi.callMethod("count", 1) }
      Thread.pass until waiter.stop?
      copies = []
      ObjectSpace.each_object(Object) do |object|
        next unless [Object, Thread::Queue, Thread::Mutex, Array, Hash].include?(object.class)

        copies << (object.dup rescue nil) # rubocop:disable Style/RescueModifier
        Marshal.dump(object) rescue nil # rubocop:disable Style/RescueModifier
      end
      GC.start
      GC.compact if GC.respond_to?(:compact)
      gate << true
      owner.join
      puts "waiter: \#{waiter.value} after: \#{RubyNxApi.callMethod('count')}"
    RUBY
    assert_equal ["waiter: 2 after: 1"], lines, err
  end

  # Many callers, each call holding the interpreter past its time slice,
  # half of them under a Timeout, while another thread keeps raising into
  # whichever caller is inside, as a request timeout would: each raise is
  # delivered once that call has left the engine, at the hand-over. Every
  # call returns, is raised into or times out, and the engine is free at
  # the end. Bounded by the number of calls.
  STRESS = <<~RUBY
    class Chaos < StandardError; end
    lock = Mutex.new
    work = Array.new(200_000) { rand }
    $inside = nil
    mark = with_to_s { $inside = Thread.current; "x" }
    call = lambda do
      ENGINE ? RubyNxApi.callMethod("holdAfterTexts", 150, mark) : lock.synchronize { mark.to_s; work.sort }
      :returned
    end
    # A Chaos meant for a call that had just ended may come anywhere in its
    # thread: it is no outcome of a call.
    outcomes = Array.new(6) { [] }
    callers = outcomes.each_with_index.map do |mine, t|
      Thread.new do
        Thread.current.report_on_exception = false
        begin
          while mine.size < 15
            mine << begin
              (t + mine.size).even? ? Timeout.timeout(1.5) { call.call } : call.call
            rescue Chaos
              :raised
            rescue Timeout::Error
              :timed_out
            end
          end
        rescue Chaos
          retry
        end
      end
    end
    done = false
    chaos = Thread.new do
      until done
        sleep 0.03
        inside = $inside
        inside.raise(Chaos) if inside&.alive? && !done
      end
    end
    callers.each do |caller|
      caller.join
    rescue Chaos
      nil
    end
    done = true
    chaos.join
    outcomes = outcomes.flatten
    puts (outcomes - %i[returned raised timed_out]).inspect, outcomes.size
    puts ENGINE ? RubyNxApi.callMethod("count") : 1
  RUBY

  def test_calls_longer_than_a_time_slice_raised_into_and_timed_out_never_stall_the_line
    [false, true].each do |engine|
      lines, err = run_script(STRESS, engine: engine)
      assert_equal ["[]", "90", "1"], lines, "#{engine ? 'engine' : 'twin'}: #{err}"
    end
  end
end
