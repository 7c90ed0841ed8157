# frozen_string_literal: true

require "minitest/autorun"
require "fileutils"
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

# A suite that hangs (an engine left busy, a lost wake-up) ends here with
# every thread's place, rather than when CI gives up. Not a time limit on
# any test: thirty minutes is many times what the slowest pass takes.
WATCHDOG = Thread.new do
  sleep Float(ENV.fetch("RUBYNXAPI23_WATCHDOG_SECONDS", "1800"))
  warn "test suite stuck; threads:"
  Thread.list.each { |thread| warn "#{thread.inspect}\n  #{Array(thread.backtrace).first(12).join("\n  ")}" }
  exit!(2)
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

# Runs a Ruby script in an interpreter of its own (with -w); one still
# running after `seconds` (a hang: a lost hand-over, a wait that never
# ends) is killed and the test fails with why. Returns [stdout, stderr,
# status].
module BoundedScript
  def run_bounded(script, why, seconds = 60)
    require "open3"
    Open3.popen3(RbConfig.ruby, "-w", "-e", script) do |stdin, stdout, stderr, waiter|
      stdin.close
      unless waiter.join(seconds)
        Process.kill("KILL", waiter.pid)
        flunk "#{why}: #{stdout.read} #{stderr.read}"
      end
      [stdout.read, stderr.read, waiter.value]
    end
  end
end
