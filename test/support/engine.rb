# frozen_string_literal: true

require_relative "staged"

# This process loads the extension staged beside the stand-in engine.
$LOAD_PATH.unshift(STAGED)
require "rubynxapi23"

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
