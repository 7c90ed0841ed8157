# frozen_string_literal: true

# Minitest and its runner only: no test here uses its mocks or specs, and
# Debian's minitest 5.17 mock warns under Ruby 4.0's -w.
require "minitest"
Minitest.autorun
require "fileutils"
require "open3"
require "rbconfig"
require "tmpdir"

# Builds of the extension and of the stand-in engines, and copies of them
# staged the way users place them: the engine beside the extension.
module Staging
  ROOT = File.expand_path("..", __dir__)
  SANITIZED = ENV["RUBYNXAPI23_SANITIZE"] == "1"
  BUILD = File.join(ROOT, SANITIZED ? "tmp/asan" : "tmp")
  EXTENSION = File.join(SANITIZED ? File.join(BUILD, "lib") : File.join(ROOT, "lib"),
                        "rubynxapi23.#{RbConfig::CONFIG['DLEXT']}")

  def self.engine(name)
    File.join(BUILD, "engines", name, "libnolvex.so")
  end

  FAILING_MALLOC = File.join(BUILD, "engines", "failing_malloc", "libfailingmalloc.so")

  # Copies the extension into dir and, unless engine is nil, that engine
  # beside it. Returns dir.
  def self.stage(dir, engine: "stand_in")
    FileUtils.mkdir_p(dir)
    FileUtils.cp(EXTENSION, dir)
    FileUtils.cp(self.engine(engine), dir) if engine
    dir
  end
end

# A test that hangs (an engine left busy, a lost wake-up) ends here with
# every thread's place, rather than when CI gives up. Each test is watched
# on its own, not the whole suite, whose length grows with the machine's
# slowness. An hour is twenty times what the slowest test (the threads'
# one) took under GC.stress on a fifth of a core: 187 s.
module Watchdog
  SECONDS = Float(ENV.fetch("RUBYNXAPI23_WATCHDOG_SECONDS", "3600"))

  def self.now
    Process.clock_gettime(Process::CLOCK_MONOTONIC)
  end

  @started = now

  class << self
    attr_accessor :started
  end

  def before_setup
    Watchdog.started = Watchdog.now
    super
  end

  THREAD = Thread.new do
    while (left = Watchdog.started + SECONDS - Watchdog.now).positive?
      sleep left
    end
    warn "a test stuck for #{SECONDS} s; threads:"
    Thread.list.each { |thread| warn "#{thread.inspect}\n  #{Array(thread.backtrace).first(12).join("\n  ")}" }
    exit!(2)
  end
end
Minitest::Test.include(Watchdog)

# Tests wait for the event they need, never for a sleep to be long enough:
# CI may give the suite two slow cores, GC.stress or an emulated processor.
# LIMIT only turns a wait that would hang into a failure that says what
# never came; it is no expectation of how long anything takes: the longest
# wait seen, under GC.stress on a fifth of a core, was 8 s.
module Waiting
  LIMIT = Float(ENV.fetch("RUBYNXAPI23_WAIT_LIMIT", "300"))

  module_function

  def now
    Process.clock_gettime(Process::CLOCK_MONOTONIC)
  end

  def give_up(what, limit = LIMIT)
    raise Minitest::Assertion, "waited #{limit} s for #{what}"
  end

  # The block's first truthy answer. Polled with short sleeps, which leave
  # the processor to whatever is to make it come true. A wait for a deadline
  # of the test's own adds that deadline to the limit.
  def wait_until(what, limit: LIMIT)
    deadline = now + limit
    loop do
      answer = yield
      return answer if answer

      give_up(what, limit) if now > deadline
      sleep 0.001
    end
  end

  # Until thread sleeps (in a sleep, a Queue, a wait for the engine) and is
  # still alive to be woken or raised into.
  def wait_until_parked(thread, what = "#{thread.inspect} to park")
    wait_until(what) { thread.stop? }
    raise Minitest::Assertion, "#{what}: it ended instead" unless thread.alive?

    thread
  end

  # The thread's value once it ends; what ended it is raised here.
  def value_of(thread, what = "#{thread.inspect} to end")
    give_up(what) unless thread.join(LIMIT)
    thread.value
  end

  # The status of child pid once it exits; one still running is killed.
  def exit_status(pid, what = "process #{pid} to exit")
    wait_until(what) { Process.wait2(pid, Process::WNOHANG) }.last
  rescue Minitest::Assertion
    Process.kill("KILL", pid)
    Process.wait(pid)
    raise
  end

  # For code that must stay where it is until something is raised into it:
  # a sleep of any fixed length could end first on a slow machine.
  def sleep_until_interrupted(what = "an interrupt")
    sleep LIMIT
    raise Minitest::Assertion, "slept #{LIMIT} s, and #{what} never came"
  end
end

# This process loads the extension staged beside the stand-in engine.
STAGED = Staging.stage(Dir.mktmpdir("rubynxapi23-test"))
Minitest.after_run { FileUtils.rm_rf(STAGED) }
$LOAD_PATH.unshift(STAGED)
require "rubynxapi23"

# RUBYNXAPI23_GC=stress runs every test with GC.stress on; =compact spreads
# the heap out once, compacts it before each test and, where the interpreter
# can, compacts automatically during it.
module GcMode
  MODE = ENV.fetch("RUBYNXAPI23_GC", nil)
  # What grows the heap for the spreading move: expand_heap from 3.2 on,
  # double_heap before.
  GROW_KEYWORDS = %i[expand_heap double_heap].freeze

  @spread = false

  class << self
    # What the last compaction before a test reported, nil if none ran.
    attr_reader :last_compaction
    # Why this interpreter does not compact, if it does not.
    attr_reader :unavailable

    # Once per process: every movable object is moved to a fresh page. Done
    # before each test, this doubled the heap each time (2.7 ran out of
    # memory, 3.3 aborted); after it, a plain compaction still finds holes
    # to move objects into, since every test allocates and frees.
    def spread_heap(collector = GC)
      return if @spread

      @spread = true
      spread(collector)
    end

    # The keyword the method declares; a method written in C declares none,
    # so each is tried, the newer first.
    def spread(collector)
      return unless collector.respond_to?(:verify_compaction_references)

      declared = collector.method(:verify_compaction_references).parameters.map(&:last)
      keywords = GROW_KEYWORDS & declared
      keywords = GROW_KEYWORDS.dup if keywords.empty?
      begin
        collector.verify_compaction_references(toward: :empty, keywords.first => true)
      rescue ArgumentError => e
        raise unless e.message.include?("unknown keyword") && keywords.size > 1

        keywords.shift
        retry
      end
    end

    # Where compaction is not built in, GC.compact is missing (3.2 on) or
    # raises NotImplementedError.
    def compact(collector = GC)
      @last_compaction = @unavailable = nil
      raise NotImplementedError, "GC.compact is not defined" unless collector.respond_to?(:compact)

      spread_heap(collector)
      @last_compaction = collector.compact
    rescue NotImplementedError => e
      @unavailable = e.message
      nil
    end
  end

  def run
    case MODE
    when "stress"
      saved = GC.stress
      begin
        GC.stress = true
        super
      ensure
        GC.stress = saved
      end
    when "compact"
      saved = GC.respond_to?(:auto_compact=) ? GC.auto_compact : nil
      begin
        saved = nil unless GcMode.compact
        GC.auto_compact = true unless saved.nil?
        super
      ensure
        GC.auto_compact = saved unless saved.nil?
      end
    else
      super
    end
  end
end

# The stand-in engine's operations, unpacked. Outputs that a service should
# have left alone still hold the engine's sentinels.
module Engine
  SENTINEL_INT = 0x5A5A5A5A
  SENTINEL_DOUBLE_BITS = 0x7FF4DEADBEEF0001
  SENTINEL_COUNT = -7
  POINTER_STATES = { 0 => :null, 1 => :untouched, 2 => :block }.freeze

  module_function

  def call(*args)
    RubyNxApi.callMethod(*args)
  end

  def bits(float)
    [float].pack("D").unpack1("Q<")
  end

  # [rc, bit pattern of the double written]
  def read_double(value)
    call("toDouble", value).unpack("l<Q<")
  end

  # [rc, the int32 written], for read_int and read_bool
  def read_int(value)
    call("toInt", value).unpack("l<l<")
  end

  def read_bool(value)
    call("toBool", value).unpack("l<l<")
  end

  # [rc, :untouched or the text's address, the text]
  def read_text(value)
    packet = call("toText", value)
    rc, state = packet.unpack("l<l<")
    return [rc, POINTER_STATES.fetch(state), nil] if rc.zero?

    address = packet.byteslice(8, 8).unpack1("Q<")
    [rc, address, packet.byteslice(16..).chomp("\0")]
  end

  # The address of the shared empty text, as the engine sees it.
  def empty_text_address
    @empty_text_address ||= read_text("")[1]
  end

  def read_packed_array(operation, value, format, width)
    packet = call(operation, value)
    rc, count, state = packet.unpack("l<l<l<")
    items = rc == 1 && state == 2 ? packet.byteslice(12, count * width).unpack("#{format}#{count}") : nil
    [rc, count, POINTER_STATES.fetch(state), items]
  end

  # [rc, count, state of the block pointer, element bit patterns]
  def read_double_array(value)
    read_packed_array("toDoubleArray", value, "Q<", 8)
  end

  def read_int_array(value)
    read_packed_array("toIntArray", value, "l<", 4)
  end

  # [rc, count, pointer state, [[address, text], ...]]
  def read_text_array(value)
    packet = call("toTextArray", value)
    rc, count, state = packet.unpack("l<l<l<")
    return [rc, count, POINTER_STATES.fetch(state), nil] unless rc == 1 && state == 2

    offset = 12
    items = Array.new(count) do
      address = packet.byteslice(offset, 8).unpack1("Q<")
      terminator = packet.index("\0", offset + 8)
      text = packet.byteslice(offset + 8, terminator - offset - 8)
      offset = terminator + 1
      [address, text]
    end
    [rc, count, :block, items]
  end
end

# Paths a process takes once (the first conversion that runs Ruby code,
# the first after Timeout is loaded) are reached only in an interpreter of
# their own: in the suite's process whichever test came first took them.
module FreshInterpreter
  # Not a time limit on the script: a generous bound (seconds, from
  # RUBYNXAPI23_FRESH_BOUND), so that a hang (an engine left busy) fails the
  # test with the output instead of stalling.
  BOUND = Integer(ENV.fetch("RUBYNXAPI23_FRESH_BOUND", "300"))

  # Runs script with the staged extension on the load path and nothing of
  # it loaded yet; returns [output and errors, status], or with apart:
  # [output, errors, status].
  def run_fresh(script, apart: false)
    command = [RbConfig.ruby, "-w", "-I", STAGED, "-e", script]
    Open3.public_send(apart ? :popen3 : :popen2e, *command) do |stdin, out, *rest|
      stdin.close
      waiter = rest.last
      output = Thread.new { out.read }
      errors = Thread.new { apart ? rest.first.read : "" }
      unless waiter.join(BOUND)
        Process.kill("KILL", waiter.pid)
        flunk "still running after #{BOUND} s:\n#{output.value}#{errors.value}"
      end
      apart ? [output.value, errors.value, waiter.value] : [output.value, waiter.value]
    end
  end
end

# An object whose to_s runs the block.
def with_to_s(&block)
  Class.new { define_method(:to_s, &block) }.new
end

# Tests that build and install the gem as a user does, with this
# interpreter's own RubyGems (the first gem on PATH may belong to another
# Ruby, which would build the extension for itself), into a folder of
# their own, and outside the bundle that `bundle exec` sets up for the
# suite, which knows nothing of an empty GEM_HOME.
module GemInstalling
  GEM = [RbConfig.ruby, "-e", 'require "rubygems/gem_runner"; Gem::GemRunner.new.run(ARGV.dup)', "--"].freeze

  def setup
    # The compiler that gem install runs would inherit the checker's preload.
    skip "not under a memory checker" if Staging::SANITIZED || ENV["RUBYNXAPI23_UNDER_VALGRIND"]
    @dir = Dir.mktmpdir("rubynxapi23-gem")
  end

  def teardown
    FileUtils.rm_rf(@dir) if @dir
  end

  def unbundled(&block)
    defined?(Bundler) ? Bundler.with_unbundled_env(&block) : yield
  end
end
