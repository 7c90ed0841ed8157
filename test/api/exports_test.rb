# frozen_string_literal: true

require "test_helper"
require "open3"

class ExportsTest < Minitest::Test
  def test_only_the_init_function_is_exported
    out, status = Open3.capture2({ "LD_PRELOAD" => nil }, "nm", "-D", "--defined-only", Staging::EXTENSION)
    skip "nm is not available" unless status.success?
    functions = out.lines.map(&:split).select { |fields| fields[1] =~ /\A[TtWi]\z/ }.map(&:last)
    assert_equal ["Init_rubynxapi23"], functions
  end
end
