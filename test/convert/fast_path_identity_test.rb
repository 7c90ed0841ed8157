# frozen_string_literal: true

require "test_helper"
require "open3"

# Floats, small Integers, nil and plain Strings skip the protected worker.
# Here the same inputs go through both: first as they are, then (in the same
# fresh process) after Integer#to_f and String#to_s are redefined to do what
# they did, which sends every one of them through the worker.
class FastPathIdentityTest < Minitest::Test
  SCRIPT = <<~'RUBY'
    require "test_helper"
    require "support/engine"
    floats = [0.0, -0.0, 2.5, -2.5, 0.49, -0.5, 0.49999999999999994, -0.5000000000000001, 1.7003e308, 1.699e308, 1.701e308, -1.7004e308, 1.6005e308,
              1.5009e308, 1.599e308, 2147483647.2, 2147483647.5, 4294967295.5, 4294967296.0, Float::NAN,
              Float::INFINITY, -Float::INFINITY, Float::MAX, Float::MIN]
    ints = [0, 1, -1, 2**31 - 1, 2**31, 2**32 - 1, 2**32, -2**31, -2**31 - 1, 2**53 + 1, 2**62 - 1, -2**62]
    texts = ["", "a", "\0", "\0abc", "ab\0cd", "héllo", "漢字", "x" * 300]
    # A Float has no method the conversion calls: an object whose to_f
    # answers the same Float takes the worker's path instead.
    wrap = ->(f) { Class.new { define_method(:to_f) { f } }.new }
    run = lambda do |numbers|
      { double: numbers.map { |v| Engine.read_double(v) }, int: numbers.map { |v| Engine.read_int(v) },
        doubles: Engine.read_double_array(numbers), ints: Engine.read_int_array(numbers) }
    end
    text_run = -> { { text: texts.map { |t| Engine.read_text(t).values_at(0, 2) }, empty: Engine.read_text("")[1],
                     texts: Engine.read_text_array(texts)[3].map(&:last) } }
    fast = [run.call(floats + [nil]), run.call(ints), text_run.call]
    Integer.prepend(Module.new { def to_f; super; end })
    String.prepend(Module.new { def to_s; super; end })
    slow = [run.call(floats.map(&wrap) + [nil]), run.call(ints), text_run.call]
    STDOUT.write(Marshal.dump([fast, slow]))
  RUBY

  def test_fast_and_protected_paths_give_identical_results
    out, err, status = Open3.capture3(RbConfig.ruby, "-I", File.join(Staging::ROOT, "test"), "-e", SCRIPT)
    assert status.success?, err
    fast, slow = Marshal.load(out) # rubocop:disable Security/MarshalLoad -- our own child's bytes
    %w[Floats Integers texts].each_with_index do |what, k|
      assert_equal fast[k], slow[k], "#{what} differ between the paths"
    end
    assert_equal [1, "ab"], fast[2][:text][4]
  end
end
