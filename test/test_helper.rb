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

# This process loads the extension staged beside the stand-in engine.
STAGED = Staging.stage(Dir.mktmpdir("rubynxapi23-test"))
Minitest.after_run { FileUtils.rm_rf(STAGED) }
$LOAD_PATH.unshift(STAGED)
require "rubynxapi23"

# RUBYNXAPI23_GC=stress runs every test with GC.stress on; =compact moves
# every object before each test and compacts automatically during it.
module GcMode
  MODE = ENV["RUBYNXAPI23_GC"]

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
      saved = GC.respond_to?(:auto_compact) ? GC.auto_compact : nil
      begin
        GC.verify_compaction_references(toward: :empty, double_heap: true) if GC.respond_to?(:verify_compaction_references)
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
  def toDouble(value)
    call("toDouble", value).unpack("l<Q<")
  end

  # [rc, the int32 written], for toInt and toBool
  def toInt(value)
    call("toInt", value).unpack("l<l<")
  end

  def toBool(value)
    call("toBool", value).unpack("l<l<")
  end

  # [rc, :untouched or the text's address, the text]
  def toText(value)
    packet = call("toText", value)
    rc, state = packet.unpack("l<l<")
    return [rc, POINTER_STATES.fetch(state), nil] if rc.zero?

    address = packet.byteslice(8, 8).unpack1("Q<")
    [rc, address, packet.byteslice(16..).chomp("\0")]
  end

  # The address of the shared empty text, as the engine sees it.
  def emptyTextAddress
    @emptyTextAddress ||= toText("")[1]
  end

  def readArray(op, value, format, width)
    packet = call(op, value)
    rc, count, state = packet.unpack("l<l<l<")
    items = rc == 1 && state == 2 ? packet.byteslice(12, count * width).unpack("#{format}#{count}") : nil
    [rc, count, POINTER_STATES.fetch(state), items]
  end

  # [rc, count, state of the block pointer, element bit patterns]
  def toDoubleArray(value)
    readArray("toDoubleArray", value, "Q<", 8)
  end

  def toIntArray(value)
    readArray("toIntArray", value, "l<", 4)
  end

  # [rc, count, pointer state, [[address, text], ...]]
  def toTextArray(value)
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
