# frozen_string_literal: true

require "test_helper"
require_relative "../support/gc_mode"

# The GC modes are only worth their run time if they are really in force.
class GcModeTest < Minitest::Test
  prepend GcMode

  def test_the_requested_mode_is_in_force
    case GcMode::MODE
    when "stress" then assert GC.stress
    when "compact"
      skip "this interpreter does not compact: #{GcMode.unavailable}" if GcMode.unavailable
      assert GC.auto_compact if GC.respond_to?(:auto_compact)
      moved = GcMode.last_compaction.fetch(:moved)
      assert_operator moved.values.sum, :>, 0, "the compaction before this test moved objects"
    else refute GC.stress
    end
  end

  # A stand-in for another Ruby's collector. declares: the grow keyword of a
  # method written in Ruby (3.1 on); accepts: the one keyword a method written
  # in C takes, which declares none and refuses the others (2.7, or a later
  # Ruby that moves the method to C); compact: :works, :raises or :missing.
  def collector(declares: nil, accepts: nil, compact: :missing)
    fake = Module.new
    calls = fake.const_set(:CALLS, [])
    if declares
      fake.module_eval(<<~RUBY, __FILE__, __LINE__ + 1)
        # def self.verify_compaction_references(toward: nil, expand_heap: false)
        #   CALLS << { toward: toward, expand_heap: expand_heap }
        # end
        def self.verify_compaction_references(toward: nil, #{declares}: false)
          CALLS << { toward: toward, #{declares}: #{declares} }
        end
      RUBY
    end
    if accepts
      fake.define_singleton_method(:verify_compaction_references) do |**options|
        unknown = options.keys - [:toward, accepts]
        raise ArgumentError, "unknown keyword: #{unknown.first.inspect}" unless unknown.empty?

        calls << options
      end
    end
    fake.define_singleton_method(:compact) { { moved: { T_STRING: 1 } } } if compact == :works
    fake.define_singleton_method(:compact) { raise NotImplementedError, "no compaction here" } if compact == :raises
    [fake, calls]
  end

  def test_the_heap_grows_by_the_keyword_the_collector_takes
    [
      [{ declares: :expand_heap }, :expand_heap],
      [{ declares: :double_heap }, :double_heap],
      [{ accepts: :expand_heap }, :expand_heap],
      [{ accepts: :double_heap }, :double_heap]
    ].each do |kind, keyword|
      fake, calls = collector(**kind)
      GcMode.spread(fake)
      assert_equal [{ toward: :empty, keyword => true }], calls, kind.inspect
    end
  end

  def test_an_interpreter_that_cannot_compact_is_told_apart
    fake, = collector(compact: :missing)
    assert_nil GcMode.compact(fake)
    assert_equal "GC.compact is not defined", GcMode.unavailable

    fake, = collector(compact: :raises)
    assert_nil GcMode.compact(fake)
    assert_equal "no compaction here", GcMode.unavailable

    fake, = collector(compact: :works)
    assert_equal({ moved: { T_STRING: 1 } }, GcMode.compact(fake))
    assert_nil GcMode.unavailable
  end
end
