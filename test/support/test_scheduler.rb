# frozen_string_literal: true

require "io/wait"

# Ruby 4.0 reads an IO under any fiber scheduler through IO::Buffer, and
# then warns that IO::Buffer is experimental: the interpreter's own note on
# its machinery, not a fault of the code under test. (Ruby 2.6 has no
# categories of warnings, and no scheduler to warn under.)
Warning[:experimental] = false if Warning.respond_to?(:[]=)

# A small fiber scheduler of the tests' own, so that the tests which need one
# run wherever the interpreter has the interface (3.0 and later) rather than
# only where some scheduler gem is installed. It implements the hooks as
# 3.1 to 4.0 call them: io_wait, kernel_sleep, block, unblock, fiber, close,
# timeout_after, process_wait and fiber_interrupt. Everything waits in one
# loop on IO.select; unblock and fiber_interrupt may come from any thread and
# wake that loop through a pipe.
#
#   TestScheduler.run do |task|
#     tasks = Array.new(3) { |i| task.async { work(i) } }
#     tasks.map(&:wait)
#   end
class TestScheduler
  # Raised into a task by Task#stop; the task ends quietly with nil.
  class Stop < Exception # rubocop:disable Lint/InheritException
  end

  # What one suspended fiber waits for: an IO's events, an unblock (a
  # blocker), or only its deadline. The loop resumes it once, with what it
  # got.
  Wait = Struct.new(:io, :events, :deadline, :blocker)

  # A fiber started under the scheduler, whose result other fibers wait for.
  class Task
    def initialize(scheduler, &block)
      @scheduler = scheduler
      @waiters = []
      @done = false
      @fiber = Fiber.new(blocking: false) { run(block) }
      @fiber.resume
    end

    def alive?
      !@done
    end

    # Starts another task under the same scheduler.
    def async(&block)
      @scheduler.task(&block)
    end

    # The task's value; its exception is raised here. From a fiber of this
    # scheduler only.
    def wait
      until @done
        @waiters << Fiber.current
        @scheduler.block(self, nil)
      end
      raise @error if @error

      @value
    end

    # For TestScheduler.run, once the loop has ended.
    def wait_finished
      raise "the scheduler ran out of work with its main task waiting" if alive?
      raise @error if @error

      @value
    end

    def stop
      @fiber.raise(Stop) if alive? && Fiber.current != @fiber
    end

    private

    def run(block)
      @value = block.call(self)
    rescue Stop
      @value = nil
    rescue Exception => e # rubocop:disable Lint/RescueException
      @error = e
    ensure
      @done = true
      @waiters.each { |fiber| @scheduler.unblock(self, fiber) }
      @waiters.clear
    end
  end

  # Runs the block in a task (given to it) under a new scheduler for the
  # calling thread, waits for every fiber started under it, and returns the
  # block's value.
  def self.run(&block)
    raise ArgumentError, "a scheduler is already set" if Fiber.scheduler

    scheduler = new
    Fiber.set_scheduler(scheduler)
    main = scheduler.task(&block)
    scheduler.run
    main.wait_finished
  ensure
    Fiber.set_scheduler(nil) if scheduler
  end

  def initialize
    @waits = {}
    @timers = []
    @ready = []
    @early = {}
    @interrupts = {}
    @lock = Thread::Mutex.new
    @wake_reader, @wake_writer = IO.pipe
    @thread = Thread.current
  end

  def task(&block)
    Task.new(self, &block)
  end

  # Runs until no fiber waits any more.
  def run
    raise "run from another thread" unless Thread.current == @thread

    run_once until @waits.empty? && ready_empty?
  end

  # -- the interface ----------------------------------------------------

  def fiber(&block)
    fiber = Fiber.new(blocking: false, &block)
    fiber.resume
    fiber
  end

  def io_wait(io, events, timeout = nil)
    suspend(Wait.new(io, events, deadline(timeout)))
  end

  def kernel_sleep(duration = nil)
    suspend(Wait.new(nil, nil, deadline(duration)))
    true
  end

  # A Mutex, Queue, ConditionVariable or Thread#join waits here: true when
  # unblocked, false when its timeout ran out first.
  def block(blocker, timeout = nil)
    # Another thread can unblock this fiber after it put itself on the
    # blocker's list and before it got here; every blocker checks again
    # after waking, so a wake-up for nothing is harmless, a lost one not.
    fiber = Fiber.current
    return true if locked { @early.delete(fiber) }

    suspend(Wait.new(nil, nil, deadline(timeout), blocker || true)) == :unblocked
  end

  # Thread-safe: the fiber is resumed by the loop.
  def unblock(_blocker, fiber)
    wake(fiber)
  end

  # 3.4 and later: an IO the fiber waits on was closed by someone else.
  def fiber_interrupt(fiber, exception)
    locked { @interrupts[fiber] = exception }
    wake(fiber)
  end

  def timeout_after(duration, exception_class, *arguments)
    fiber = Fiber.current
    timer = [current_time + duration, fiber, exception_class, arguments]
    @timers << timer
    yield duration
  ensure
    @timers.delete(timer)
  end

  # The child is waited for on a thread of its own, which this fiber joins
  # through block and unblock.
  def process_wait(pid, flags)
    Thread.new { Process::Status.wait(pid, flags) }.value
  end

  def close
    run
  ensure
    @wake_reader.close unless @wake_reader.closed?
    @wake_writer.close unless @wake_writer.closed?
  end

  # -- inside ---------------------------------------------------------

  private

  # The lock, taken so that a wait for it blocks the thread: from a fiber
  # under this scheduler, a Mutex another thread holds (one calling unblock
  # here) would be waited for through this scheduler's own hooks, which
  # take the lock again, without end.
  def locked(&block)
    return @lock.synchronize(&block) if Fiber.current.blocking?

    Fiber.new(blocking: true) { @lock.synchronize(&block) }.resume
  end

  def deadline(timeout)
    timeout && (current_time + timeout)
  end

  def current_time
    Process.clock_gettime(Process::CLOCK_MONOTONIC)
  end

  # Leaves the fiber to the loop until it is resumed with why it woke.
  def suspend(wait)
    fiber = Fiber.current
    unless interrupted?(fiber)
      @waits[fiber] = wait
      begin
        outcome = Fiber.yield
      ensure
        @waits.delete(fiber)
      end
    end
    exception = locked { @interrupts.delete(fiber) }
    raise exception if exception

    outcome
  end

  def wake(fiber)
    locked { @ready << fiber }
    @wake_writer.write_nonblock(".", exception: false)
  rescue IOError
    nil # closed: the loop has ended, nobody waits any more
  end

  def ready_empty?
    locked { @ready.empty? }
  end

  def run_once
    readable, writable = select_ios
    ready_to_read, ready_to_write, = IO.select(readable.keys + [@wake_reader], writable.keys, nil, select_timeout)
    ready_to_read ||= []
    @wake_reader.read_nonblock(256, exception: false) if ready_to_read.include?(@wake_reader)
    resume_ready_ios(readable, ready_to_read, IO::READABLE | IO::PRIORITY)
    resume_ready_ios(writable, ready_to_write || [], IO::WRITABLE)
    resume_unblocked
    fire_deadlines
  end

  def select_ios
    readable = Hash.new { |hash, io| hash[io] = [] }
    writable = Hash.new { |hash, io| hash[io] = [] }
    @waits.each do |fiber, wait|
      next unless wait.io

      readable[wait.io] << fiber if wait.events.anybits?(IO::READABLE | IO::PRIORITY)
      writable[wait.io] << fiber if wait.events.anybits?(IO::WRITABLE)
    end
    [readable, writable]
  end

  def select_timeout
    return 0 unless ready_empty?

    # A timer whose fiber is not waiting here yet fires once it waits.
    timers = @timers.select { |_, fiber| @waits.key?(fiber) }.map(&:first)
    times = @waits.each_value.map(&:deadline).compact + timers
    times.empty? ? nil : [times.min - current_time, 0].max
  end

  def resume_ready_ios(waiting, ready, event)
    ready.each do |io|
      waiting.fetch(io, []).each do |fiber|
        wait = @waits[fiber]
        resume(fiber, wait.events & event) if wait && wait.io.equal?(io)
      end
    end
  end

  def resume_unblocked
    fibers = locked { @ready.slice!(0..) }
    fibers.each do |fiber|
      wait = @waits[fiber]
      if wait.nil?
        locked { @early[fiber] = true } if fiber.alive?
      elsif wait.blocker || interrupted?(fiber)
        resume(fiber, :unblocked)
      end
    end
  end

  def interrupted?(fiber)
    locked { @interrupts.key?(fiber) }
  end

  def fire_deadlines
    now = current_time
    @timers.select { |time, fiber| time <= now && @waits.key?(fiber) }.each do |timer|
      @timers.delete(timer)
      _, fiber, exception_class, arguments = timer
      @waits.delete(fiber)
      fiber.raise(exception_class, *arguments) if fiber.alive?
    end
    @waits.select { |_, wait| wait.deadline && wait.deadline <= now }.each_key do |fiber|
      resume(fiber, false) if @waits.key?(fiber)
    end
  end

  def resume(fiber, outcome)
    @waits.delete(fiber)
    fiber.resume(outcome) if fiber.alive?
  end
end
