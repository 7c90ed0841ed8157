# frozen_string_literal: true

require "test_helper"
require_relative "../support/engine"
require_relative "../support/gc_mode"

class ThreadsTest < Minitest::Test
  prepend GcMode
  include Engine

  THREADS = 8
  CALLS = { "stress" => 2, "compact" => 20 }.fetch(GcMode::MODE, 300)

  # to_s hands the interpreter's lock to another thread in the middle of a
  # conversion, whose call then waits for the engine and is handed it; each
  # must still settle on its own results, its own failures and its own throws.
  def test_concurrent_calls_with_conversions_keep_their_results_apart
    threads = Array.new(THREADS) do |t|
      Thread.new do
        Array.new(CALLS) do |i|
          yielding = with_to_s do
            Thread.pass
            "t#{t}-#{i}"
          end
          texts = read_text_array(["a#{t}", yielding, i]).last.map(&:last)
          doubles = read_double_array([t, i + 0.5, nil]).last
          failing = read_text_array([yielding, with_to_s { raise "no" }])
          thrower = with_to_s do
            Thread.pass
            throw :away, t
          end
          thrown = catch(:away) { read_text(thrower) }
          [texts, doubles, failing, thrown]
        end
      end
    end
    threads.each_with_index do |thread, t|
      thread.value.each_with_index do |(texts, doubles, failing, thrown), i|
        assert_equal ["a#{t}", "t#{t}-#{i}", i.to_s], texts
        assert_equal [t.to_f, i + 0.5, 0.0].map { |f| bits(f) }, doubles
        assert_equal [0, 0, :null, nil], failing
        assert_equal t, thrown
      end
    end
  end
end
