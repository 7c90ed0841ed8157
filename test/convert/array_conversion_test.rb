# frozen_string_literal: true

require "test_helper"
require_relative "../support/engine"
require_relative "../support/gc_mode"

class ArrayConversionTest < Minitest::Test
  prepend GcMode
  include Engine

  READERS = %i[read_double_array read_int_array read_text_array].freeze

  def test_nil_reads_as_no_block_and_an_empty_array_as_an_empty_block
    READERS.each do |reader|
      assert_equal [1, 0, :null], send(reader, nil).first(3), "#{reader}(nil)"
      assert_equal [1, 0, :block, []], send(reader, []), "#{reader}([])"
    end
  end

  def test_non_arrays_are_refused_with_both_outputs_untouched
    to_ary = Class.new do
      def to_ary
        [1]
      end

      def to_a
        [1]
      end
    end.new
    [false, true, 5, 2.5, :a, "12", { a: 1 }, 1..3, to_ary].each do |value|
      READERS.each do |reader|
        assert_equal [0, Engine::SENTINEL_COUNT, :untouched, nil], send(reader, value), "#{reader}(#{value.inspect})"
      end
    end
  end

  def test_doubles_follow_the_scalar_rules
    rc, count, state, items = read_double_array([1, 2.5, nil, 1.7003e308, Rational(1, 2), -0.0, 2**64])
    assert_equal [1, 7, :block], [rc, count, state]
    assert_equal [1.0, 2.5, 0.0, 1.7e308, 0.5, -0.0, 2.0**64].map { |f| bits(f) }, items
  end

  def test_integers_follow_the_scalar_rules
    assert_equal [1, 5, :block, [-1, 3, 0, 0, 7]], read_int_array([4_294_967_295, 2.5, -0.5, nil, Rational(13, 2)])
  end

  def test_texts_are_heap_copies_or_the_shared_empty_text
    rc, count, _, items = read_text_array([:a, nil, "", 12, "x\0y"])
    assert_equal [1, 5], [rc, count]
    assert_equal %w[a 12 x], items.values_at(0, 3, 4).map(&:last)
    assert_equal [empty_text_address] * 2, items.values_at(1, 2).map(&:first)
    items.values_at(0, 3, 4).each { |address, _| refute_equal empty_text_address, address }
  end

  def test_array_subclasses_are_read
    assert_equal [1, 2, :block, [1, 2]], read_int_array(Class.new(Array).new([1, 2]))
  end

  # After a failure the outputs hold neither count nor block, so the engine
  # (which releases them regardless) cannot free a block twice.
  def test_a_failing_element_fails_the_whole_array_and_leaves_nothing_dangling
    assert_equal [0, 0, :null, nil], read_double_array([1, "x", 3])
    assert_equal [0, 0, :null, nil], read_int_array([1, 2, true])
    converted = []
    texts = [1, 2, with_to_s { raise ArgumentError, "third" }, 4].map do |v|
      if v.is_a?(Integer)
        with_to_s do
          converted << v
          v.to_s
        end
      else
        v
      end
    end
    assert_equal [0, 0, :null, nil], read_text_array(texts)
    assert_equal [1, 2], converted, "conversion stops at the failing element"
  end

  # Long enough for its storage to be a heap block of its own, which the
  # clear releases: a read past the new end is a read of freed memory.
  def test_an_array_that_shrinks_while_read_is_never_read_past_its_end
    array = [with_to_s do
               array.clear
               "first"
             end] + Array.new(199) { |i| "later #{i}" }
    rc, count, _, items = read_text_array(array)
    assert_equal [1, 200], [rc, count]
    assert_equal ["first"] + ([""] * 199), items.map(&:last)
  end

  def test_an_array_that_grows_while_read_keeps_its_first_count
    array = []
    array.push(with_to_s do
                 array.push("more")
                 "first"
               end, "second")
    rc, count, _, items = read_text_array(array)
    assert_equal [1, 2, %w[first second]], [rc, count, items.map(&:last)]
  end

  # The fast run before the slow element has read from the old storage;
  # the run after it must read from the new one, and not past its end.
  def test_a_fast_run_cut_by_a_slow_element_that_changes_the_array
    texts = Array.new(100) { |i| "t#{i}" }
    texts[40] = with_to_s do
      texts.pop(30)
      "shrank"
    end
    expected = Array.new(40) { |i| "t#{i}" } + ["shrank"] + Array.new(29) { |i| "t#{41 + i}" } + ([""] * 30)
    assert_equal expected, read_text_array(texts).last.map(&:last)

    # Replaced by a shorter Array in new storage: the old block is gone.
    numbers = lambda do
      array = Array.new(100) { |i| i + 0.25 }
      array[10] = Class.new do
        define_method(:to_f) do
          array.replace(Array.new(50) { |i| -i - 0.25 })
          99.0
        end
      end.new
      array
    end
    expected = Array.new(10) { |i| i + 0.25 } + [99.0] + Array.new(39) { |i| -(11 + i) - 0.25 } + ([0.0] * 50)
    assert_equal expected.map { |f| bits(f) }, read_double_array(numbers.call).last
    assert_equal expected.map(&:round), read_int_array(numbers.call).last
  end

  def test_slow_elements_between_fast_ones_convert_alike
    mixed = [1.5, 2, Rational(7, 2), nil, 2**70, 4_294_967_295.0, -7]
    expected = mixed.map { |v| read_double(v)[1] }
    assert_equal expected, read_double_array(mixed)[3]
    assert_equal mixed.map { |v| read_int(v)[1] }, read_int_array(mixed)[3]
  end
end
