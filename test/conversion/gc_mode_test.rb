# frozen_string_literal: true

require "test_helper"

# The GC modes are only worth their run time if they are really in force.
class GcModeTest < Minitest::Test
  prepend GcMode

  def test_the_requested_mode_is_in_force
    case GcMode::MODE
    when "stress" then assert GC.stress
    when "compact"
      assert GC.auto_compact if GC.respond_to?(:auto_compact)
      moved = GcMode.last_compaction.fetch(:moved)
      assert_operator moved.values.sum, :>, 0, "the compaction before this test moved objects"
    else refute GC.stress
    end
  end
end
