# frozen_string_literal: true

require "test_helper"
require_relative "../support/fresh_interpreter"
require "open3"

# A fork copies the engine as it is: it waits until no call is inside, so
# that the child's engine starts with none, unless it is made inside a call
# of its own, which it carries into the child. Each case runs in an
# interpreter of its own; where Ruby itself decides the outcome, the same
# script without the engine shows what Ruby does.
class ForkTest < Minitest::Test
  include FreshInterpreter

  def setup
    skip "no fork here" unless Process.respond_to?(:fork)
    skip Staging::FORK_UNSAFE if Staging::FORK_UNSAFE
  end

  # What a script starts with: a thread inside the engine until GATE is
  # opened, its to_s having announced it on INSIDE.
  HOLDER = <<~RUBY
    $LOAD_PATH.unshift(#{STAGED.inspect})
    require "rubynxapi23"
    GATE = Queue.new
    INSIDE = Queue.new
    slow = Object.new
    slow.define_singleton_method(:to_s) { INSIDE << true; GATE.pop; "slow" }
    holder = Thread.new { RubyNxApi.callMethod("guarded", slow) }
    INSIDE.pop
  RUBY

  # The child's engine counts an overlap on each call that finds another
  # thread's call inside. Exits with the child's count, plus 100 unless its
  # three calls each read their text.
  CHILD_CALLS = <<~RUBY
    texts = Array.new(3) { RubyNxApi.callMethod("guarded", "x").unpack1("l<") }
    exit!(RubyNxApi.callMethod("overlaps") + (texts == [1, 1, 1] ? 0 : 100))
  RUBY

  # The forking thread is asleep before the holder may leave: a fork that
  # did not wait would have been made while the call was inside.
  FORKS = {
    "Kernel#fork" => "pid = fork { #{CHILD_CALLS.gsub("\n", '; ')} }; Process.wait2(pid)[1].exitstatus",
    "Process.fork" => "pid = Process.fork; (#{CHILD_CALLS.gsub("\n", '; ')}) unless pid; " \
                      "Process.wait2(pid)[1].exitstatus",
    "IO.popen(\"-\")" => "IO.popen(\"-\") { |io| io ? (io.read; Process.wait2(io.pid)[1].exitstatus) : " \
                         "(#{CHILD_CALLS.gsub("\n", '; ')}) }",
    "Kernel.fork" => "pid = Kernel.fork { #{CHILD_CALLS.gsub("\n", '; ')} }; Process.wait2(pid)[1].exitstatus",
    "IO.popen(\"-\") without a block" => "io = IO.popen(\"-\"); (#{CHILD_CALLS.gsub("\n", '; ')}) unless io; " \
                                         "io.read; io.close; $?.exitstatus"
  }.freeze

  def test_a_fork_waits_until_the_call_inside_on_another_thread_has_left
    FORKS.each do |name, fork|
      script = <<~RUBY
        #{HOLDER}
        forker = Thread.new { #{fork} }
        Thread.pass until forker.status == "sleep" || !forker.alive?
        GATE << true
        holder.join
        puts "child overlaps: \#{forker.value}"
        puts "parent overlaps: \#{RubyNxApi.callMethod("overlaps")}"
      RUBY
      stdout, stderr, status = run_fresh(script, "#{name}: the fork never got the engine")
      assert_equal "child overlaps: 0\nparent overlaps: 0\n", stdout, "#{name}: #{stderr}"
      assert_predicate status, :success?, name
    end
  end

  # Another thread joins the line behind the fork: the fork is made while
  # it waits. The child, where that thread is gone, leaves it out of its
  # line and calls freely; the parent hands the engine on to it.
  def test_a_thread_waiting_behind_the_fork_gets_the_engine_in_the_parent_only
    script = <<~RUBY
      #{HOLDER}
      forker = Thread.new { #{FORKS.fetch('Kernel#fork')} }
      Thread.pass until forker.status == "sleep" || !forker.alive?
      later = Thread.new { RubyNxApi.callMethod("count", 1) }
      Thread.pass until later.status == "sleep" || !later.alive?
      GATE << true
      holder.join
      puts "child overlaps: \#{forker.value}"
      puts "later thread: \#{later.value}"
      puts "parent overlaps: \#{RubyNxApi.callMethod("overlaps")}"
    RUBY
    stdout, stderr, status = run_fresh(script, "the fork or the thread behind it never got the engine")
    assert_equal "child overlaps: 0\nlater thread: 2\nparent overlaps: 0\n", stdout, stderr
    assert_predicate status, :success?, stderr
  end

  # Under a fiber scheduler the forking task waits through it: the task
  # inside the engine, waiting on a pipe in its conversion, runs on and
  # leaves, and only then the fork is made.
  def test_a_fork_under_a_scheduler_waits_for_the_task_inside
    # Before 3.0, async runs no fiber scheduler: the holder's read blocks
    # its thread, and no task runs until it returns.
    skip "Ruby #{RUBY_VERSION} has no fiber scheduler for async to run" unless Fiber.respond_to?(:scheduler)
    skip "ruby-async missing" unless async_available?

    script = <<~RUBY
      $LOAD_PATH.unshift(#{STAGED.inspect})
      require "rubynxapi23"
      require "async"
      reader, writer = IO.pipe
      slow = Object.new
      slow.define_singleton_method(:to_s) { reader.read(1) }
      Async do |task|
        holder = task.async { RubyNxApi.callMethod("guarded", slow) }
        forker = task.async do
          pid = fork { #{CHILD_CALLS.gsub("\n", '; ')} }
          Process.wait2(pid)[1].exitstatus
        end
        writer.write("x")
        puts "child overlaps: \#{forker.wait}", "holder: \#{holder.wait.unpack1('l<')}"
      end
      puts "parent overlaps: \#{RubyNxApi.callMethod("overlaps")}"
    RUBY
    stdout, stderr, status = run_fresh(script, "the forking task never got the engine")
    assert_equal "child overlaps: 0\nholder: 1\nparent overlaps: 0\n", stdout, stderr
    assert_predicate status, :success?, stderr
  end

  def async_available?
    require "async"
    true
  rescue LoadError
    false
  end

  # Process.daemon forks below Process._fork, and returns only in the
  # daemon, which reports on the output it keeps; the script itself ends
  # as the daemon starts.
  def test_a_daemon_waits_until_the_call_inside_on_another_thread_has_left
    skip "no Process.daemon here" unless Process.respond_to?(:daemon)

    script = <<~RUBY
      #{HOLDER}
      daemon = Thread.new do
        Process.daemon(true, true)
        texts = Array.new(3) { RubyNxApi.callMethod("guarded", "x").unpack1("l<") }
        STDOUT.syswrite("daemon overlaps: \#{RubyNxApi.callMethod("overlaps")}, texts: \#{texts.sum}\\n")
        exit!(0)
      end
      Thread.pass until daemon.status == "sleep" || !daemon.alive?
      GATE << true
      holder.join
      daemon.join
    RUBY
    Open3.popen2(RbConfig.ruby, "-w", "-e", script, err: File::NULL) do |stdin, stdout, waiter|
      stdin.close
      assert waiter.join(60), "the daemon never got the engine"
      assert_predicate waiter.value, :success?
      # The daemon holds the output until it ends.
      report = Thread.new { stdout.read }
      assert report.join(60), "the daemon never ended"
      assert_equal "daemon overlaps: 0, texts: 3\n", report.value
    end
  end

  # Interrupted while it waits, a fork is never made and leaves nothing in
  # the engine's line: the holder's leaving frees the engine, and the next
  # fork goes ahead.
  def test_a_waiting_fork_ends_at_once_when_interrupted_and_forks_nothing
    script = <<~RUBY
      #{HOLDER}
      require "timeout"
      begin
        Timeout.timeout(0.2) { fork { exit!(7) } }
      rescue Timeout::Error
        puts "timed out"
      end
      killed = Thread.new { fork { exit!(8) } }
      Thread.pass until killed.status == "sleep"
      killed.kill
      killed.join
      raised = Thread.new do
        Thread.current.report_on_exception = false
        fork { exit!(9) }
      end
      Thread.pass until raised.status == "sleep"
      raised.raise(IOError, "stop waiting")
      begin
        raised.join
      rescue IOError => e
        puts e.message
      end
      begin
        Process.wait(-1, Process::WNOHANG)
        puts "a child was made"
      rescue Errno::ECHILD
        puts "no child"
      end
      GATE << true
      holder.join
      pid = fork { exit!(RubyNxApi.callMethod("count", 1)) }
      puts "child: \#{Process.wait2(pid)[1].exitstatus}, overlaps: \#{RubyNxApi.callMethod("overlaps")}"
    RUBY
    stdout, stderr, status = run_fresh(script, "an interrupted fork stayed in line")
    assert_equal "timed out\nstop waiting\nno child\nchild: 2, overlaps: 0\n", stdout, stderr
    assert_predicate status, :success?
  end

  # The main thread waits (for the engine, or for a Mutex in Ruby's own
  # case) while another thread holds it; a trap handler forks in the main
  # thread. In the child the holder is gone, and the main thread's wait,
  # which goes on once the handler returns, gets what it waited for.
  SIGNAL_FORK = <<~RUBY
    $forked = :none
    started = Queue.new
    trap("USR1") { started << true; $forked = fork }
    # Spins rather than waits: a thread woken from a wait by a trap handler
    # still counts as asleep to the deadlock check of a wait in the handler.
    Thread.new do
      Thread.pass until Thread.main.status == "sleep"
      Process.kill("USR1", Process.pid)
      Thread.pass while started.empty?
      Thread.pass until Thread.main.status == "sleep"
      GATE << true
    end
  RUBY

  def test_a_signal_handlers_fork_leaves_the_waiting_thread_its_turn_in_the_child
    twin = <<~RUBY
      GATE = Queue.new
      inside = Queue.new
      lock = Mutex.new
      holder = Thread.new { lock.synchronize { inside << true; GATE.pop } }
      inside.pop
      #{SIGNAL_FORK}
      lock.synchronize { STDOUT.syswrite("\#{$forked ? 'parent' : 'child'} got it\\n") }
      exit!(0) unless $forked
      holder.join
      Process.wait($forked)
    RUBY
    engine = <<~RUBY
      #{HOLDER}
      #{SIGNAL_FORK}
      got = RubyNxApi.callMethod("count", 1)
      STDOUT.syswrite("\#{$forked ? 'parent' : 'child'} got \#{got}, overlaps: \#{RubyNxApi.callMethod("overlaps")}\\n")
      exit!(0) unless $forked
      holder.join
      Process.wait($forked)
      exit($?.exitstatus)
    RUBY
    { twin => ["child got it", "parent got it"], engine => ["child got 2, overlaps: 0", "parent got 2, overlaps: 0"] }
      .each do |script, lines|
      stdout, stderr, status = run_fresh(script, "the child's waiting thread never got its turn")
      assert_equal lines.sort, stdout.lines.map(&:chomp).sort, stderr
      assert_predicate status, :success?, stderr
    end
  end

  # A conversion forks: the child goes on inside the call it was made in,
  # calls back into the engine from there, and ends as the same fork would
  # outside any call. The parent's call goes on as usual.
  ENDINGS = {
    "the block's end" => ["", 0],
    "exit 3" => ["exit 3", 3],
    "exit!" => ["exit!(4)", 4],
    "abort" => ["abort('gone')", 1],
    "an exception" => ["raise IOError, 'failed'", 1],
    "Process.kill TERM" => ["Process.kill('TERM', Process.pid); sleep", nil]
  }.freeze

  def test_a_fork_inside_a_conversion_carries_the_call_into_the_child
    ENDINGS.each do |name, (ending, code)|
      child = "STDOUT.syswrite(RubyNxApi.callMethod('fromText', 'nested') + \"\\n\"); #{ending}"
      plain = "STDOUT.syswrite('nested' + \"\\n\"); #{ending}"
      results = [plain, child].map do |body|
        script = <<~RUBY
          $LOAD_PATH.unshift(#{STAGED.inspect})
          require "rubynxapi23"
          forking = Object.new
          forking.define_singleton_method(:to_s) do
            pid = fork { #{body} }
            $status = Process.wait2(pid)[1]
            "forked"
          end
          #{body == child ? 'text = RubyNxApi.callMethod("toText", forking).byteslice(16..).chomp("\0")' : 'text = forking.to_s'}
          puts text, [$status.exitstatus, $status.termsig].inspect
          puts RubyNxApi.callMethod("overlaps") if #{body == child}
        RUBY
        stdout, stderr, status = run_fresh(script, "#{name}: the child did not end")
        assert_predicate status, :success?, "#{name}: #{stderr}"
        stdout
      end
      expected = code ? [code, nil] : [nil, Signal.list.fetch("TERM")]
      assert_equal "nested\nforked\n#{expected.inspect}\n", results[0], name
      assert_equal "#{results[0]}0\n", results[1], "#{name}: as outside any call"
    end
  end
  # Other libraries hook Process._fork too, before this gem loads or after.
  # A hook's code after the fork finds the engine free in either process,
  # even from a thread it starts there; a hook that holds a lock of its own
  # across the fork never holds it while the fork waits for the engine, so
  # a conversion that takes the same lock goes on.
  HOOKS = {
    "starts a thread that calls the engine after the fork" => <<~RUBY,
      module OtherHook
        def _fork
          pid = super
          $after_fork = Thread.new { RubyNxApi.callMethod("count", 1, 2) }.value
          pid
        end
      end
    RUBY
    "holds a lock of its own across the fork" => <<~RUBY
      HOOK_LOCK = Mutex.new
      module OtherHook
        def _fork
          HOOK_LOCK.synchronize { super }
        end
      end
    RUBY
  }.freeze

  HOOKED = <<~RUBY
    HOOK_LOCK = Mutex.new unless defined?(HOOK_LOCK)
    $after_fork = nil
    inside = Queue.new
    gate = Queue.new
    logged = with_lock = Object.new
    logged.define_singleton_method(:to_s) { inside << true; gate.pop; HOOK_LOCK.synchronize { "logged" } }
    holder = Thread.new { RubyNxApi.callMethod("toText", with_lock).unpack1("l<") }
    inside.pop
    forker = Thread.new do
      pid = fork { exit!($after_fork.nil? || $after_fork == 3 ? 7 : 1) }
      [Process.wait2(pid)[1].exitstatus, $after_fork]
    end
    # Every thread asleep first, the owner watch the fork's wait started
    # among them: a thread still starting (allocating outside the
    # interpreter's lock) while another forks can leave a sanitizer's
    # allocator locked in the child.
    Thread.pass until Thread.list.all? { |thread| thread == Thread.current || thread.stop? }
    gate << true
    puts "holder: \#{holder.value} child and parent: \#{forker.value.inspect} after: \#{RubyNxApi.callMethod("count")}"
  RUBY

  def test_other_libraries_fork_hooks_before_and_after_the_gem_keep_working
    skip "hooks on Process._fork, which arrived in Ruby 3.1" unless Process.respond_to?(:_fork)
    HOOKS.each do |name, hook|
      { "before the gem" => true, "after the gem" => false }.each do |order, before|
        hooked = "#{hook}\nProcess.singleton_class.prepend(OtherHook)\n"
        script = <<~RUBY
          $LOAD_PATH.unshift(#{STAGED.inspect})
          #{hooked if before}
          require "rubynxapi23"
          #{hooked unless before}
          #{HOOKED}
        RUBY
        stdout, stderr, status = run_fresh(script, "a hook that #{name}, prepended #{order}: the fork hung")
        after = name.start_with?("starts") ? 3 : "nil"
        assert_equal "holder: 1 child and parent: [7, #{after}] after: 1\n", stdout, "#{name}, #{order}: #{stderr}"
        assert_predicate status, :success?
      end
    end
  end

  # Two threads' forks wait behind the same call; the second enters while
  # the first, whose fork already gave the engine back, is still on its
  # way out. Both fork, and each child calls freely.
  def test_two_forks_waiting_at_once_each_fork_in_turn
    script = <<~RUBY
      #{HOLDER}
      forkers = Array.new(2) do
        Thread.new do
          pid = fork { #{CHILD_CALLS.gsub("\n", '; ')} }
          Process.wait2(pid)[1].exitstatus
        end
      end
      Thread.pass until forkers.all?(&:stop?)
      GATE << true
      holder.join
      puts "children: \#{forkers.map(&:value).inspect} parent overlaps: \#{RubyNxApi.callMethod("overlaps")}"
    RUBY
    stdout, stderr, status = run_fresh(script, "a fork never got the engine")
    assert_equal "children: [0, 0] parent overlaps: 0\n", stdout, stderr
    assert_predicate status, :success?
  end
end
