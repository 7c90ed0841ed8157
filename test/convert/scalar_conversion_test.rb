# frozen_string_literal: true

require "test_helper"
require_relative "../support/engine"
require_relative "../support/gc_mode"

class ScalarConversionTest < Minitest::Test
  prepend GcMode
  include Engine

  NAN = Float::NAN
  INF = Float::INFINITY

  def test_reserved_values_have_their_exact_bit_patterns
    assert_equal 0x7FEE42D130773B76, bits(1.7e308)
    assert_equal 0xFFEE42D130773B76, bits(-1.7e308)
    assert_equal 0x7FEC7B1F3CAC7433, bits(1.6e308)
    assert_equal 0x7FEAB36D48E1ACF0, bits(1.5e308)
  end

  def test_to_double_converts_snaps_inside_open_windows_only
    [
      [nil, 0.0], [3, 3.0], [-0.0, -0.0], [2.5, 2.5], [Rational(1, 4), 0.25], [2**70, 2.0**70],
      [1.7e308, 1.7e308], [1.7003e308, 1.7e308], [1.6999e308, 1.7e308], [-1.7004e308, -1.7e308],
      [1.6005e308, 1.6e308], [1.5009e308, 1.5e308], [17_002 * (10**304), 1.7e308],
      # on a bound, or outside every window: unchanged
      [1.599e308, 1.599e308], [1.601e308, 1.601e308], [1.699e308, 1.699e308], [1.701e308, 1.701e308],
      [1.499e308, 1.499e308], [-1.6e308, -1.6e308], [-1.5e308, -1.5e308], [Float::MAX, Float::MAX],
      [INF, INF], [-INF, -INF]
    ].each do |value, expected|
      assert_equal [1, bits(expected)], read_double(value), "toDouble(#{value.inspect})"
    end
    assert_equal [1, bits(NAN)], read_double(NAN)
  end

  def test_to_double_refuses_non_numbers_and_leaves_the_output
    ["3", "", true, false, :a, Object.new, [1], { a: 1 }].each do |value|
      assert_equal [0, Engine::SENTINEL_DOUBLE_BITS], read_double(value), "toDouble(#{value.inspect})"
    end
  end

  def test_to_int_rounds_half_up_and_wraps_the_unsigned_window
    [
      [nil, 0], [0, 0], [-0.0, 0], [2.5, 3], [-2.5, -2], [-0.5, 0], [0.49, 0], [1.5, 2], [Rational(5, 2), 3],
      # Half up of the value itself: adding 0.5 first would round the sum.
      [0.49999999999999994, 0], [-0.5000000000000001, -1],
      [2_147_483_647, 2_147_483_647], [-2_147_483_648, -2_147_483_648], [-2_147_483_648.5, -2_147_483_648],
      [2_147_483_648, -2_147_483_648], [2_147_483_647.5, -2_147_483_648],
      [3_000_000_000, 0xB2D05E00 - (2**32)], [4_294_967_295, -1], [4_294_967_295.4, -1],
      # a value just above 2^31-1 that rounds down stays signed
      [2_147_483_647.2, 2_147_483_647], [2_147_483_647.49, 2_147_483_647],
      # out of range, NaN and the infinities
      [4_294_967_295.5, -2_147_483_648], [4_294_967_296, -2_147_483_648], [-2_147_483_649, -2_147_483_648],
      [-2_147_483_648.6, -2_147_483_648], [2**40, -2_147_483_648], [1.7e308, -2_147_483_648],
      [NAN, -2_147_483_648], [INF, -2_147_483_648], [-INF, -2_147_483_648]
    ].each do |value, expected|
      assert_equal [1, expected], read_int(value), "toInt(#{value.inspect})"
    end
  end

  def test_to_int_refuses_non_numbers_and_leaves_the_output
    [true, false, "1", :a, Object.new].each do |value|
      assert_equal [0, Engine::SENTINEL_INT], read_int(value), "toInt(#{value.inspect})"
    end
  end

  def test_to_bool_is_ruby_truthiness
    [[nil, 0], [false, 0], [true, 1], [0, 1], [0.0, 1], ["", 1], [[], 1], [Object.new, 1]].each do |value, expected|
      assert_equal [1, expected], read_bool(value), "toBool(#{value.inspect})"
    end
  end

  def test_to_text_copies_to_s_up_to_the_first_nul
    [[:abc, "abc"], [12, "12"], ["a\0b", "a"], %w[héllo héllo], [2.5, "2.5"],
     [[1, nil], "[1, nil]"]].each do |value, expected|
      rc, address, text = read_text(value)
      assert_equal [1, expected.b], [rc, text], "toText(#{value.inspect})"
      refute_equal empty_text_address, address, "a non-empty text is a heap copy"
    end
  end

  def test_to_text_gives_the_shared_empty_text_for_every_empty_result
    [nil, "", "\0abc", with_to_s { "" }].each do |value|
      assert_equal [1, empty_text_address, ""], read_text(value), "toText(#{value.inspect})"
    end
  end

  def test_to_text_uses_to_s_even_private_and_implicit_to_str
    private_to_s = Class.new do
      private

      def to_s
        "private"
      end
    end
    to_str_result = with_to_s { Struct.new(:to_str).new("via to_str") }
    singleton = +"plain"
    singleton.define_singleton_method(:to_s) { "singleton" }
    subclass = Class.new(String) { define_method(:to_s) { "subclass" } }
    [[private_to_s.new, "private"], [to_str_result, "via to_str"], [singleton, "singleton"],
     [subclass.new("x"), "subclass"]].each do |value, expected|
      assert_equal [1, expected], read_text(value).values_at(0, 2)
    end
  end

  def test_to_text_fails_when_to_s_raises_or_returns_a_non_string
    [with_to_s { 5 }, with_to_s { raise "no text" }, with_to_s { nil }].each do |value|
      assert_equal [0, :untouched, nil], read_text(value)
    end
  end
end
