# frozen_string_literal: true

require "test_helper"
require_relative "../support/engine"
require_relative "../support/gc_mode"

class ToRubyConversionTest < Minitest::Test
  prepend GcMode
  include Engine

  def test_integers_and_truth_values
    [-2_147_483_648, 2_147_483_647, 0, -1].each { |i| assert_equal i, call("fromInt", i) }
    assert_same true, call("fromBool", 2)
    assert_same true, call("fromBool", -1)
    assert_same false, call("fromBool", 0)
  end

  def test_doubles_keep_every_bit
    [0x7FF4000000000123, 0x8000000000000000, 0x7FF0000000000000, 0x7FEE42D130773B76,
     0x3FF8000000000000].each do |pattern|
      float = call("fromDoubleBits", [pattern & 0xFFFFFFFF, pattern >> 32].map { |h| h >= 2**31 ? h - (2**32) : h })
      assert_kind_of Float, float
      assert_equal pattern, bits(float)
    end
  end

  def test_texts_and_counted_bytes
    assert_equal "", call("fromTextNull")
    assert_equal "héllo wörld", call("fromText", "héllo wörld").force_encoding("UTF-8")
    assert_equal "ab\0de", call("fromBytes", 5)
    assert_equal "", call("fromBytes", 0)
  end

  def test_double_arrays
    assert_equal [1.0, 2.5, 1.7e308], call("fromFixedDoubles", 3)
    assert_equal [], call("fromFixedDoubles", 0)
    assert_equal [1.0, 2.5, 0.0], call("fromDoubleArray", [1, 2.5, nil])
  end

  # The to-Ruby services are not protected: the interpreter's refusal
  # reaches the caller unchanged.
  def test_a_negative_length_raises_through_the_engine
    assert_raises(ArgumentError) { call("fromBytes", -1) }
    assert_raises(ArgumentError) { call("fromFixedDoubles", -1) }
  end
end
