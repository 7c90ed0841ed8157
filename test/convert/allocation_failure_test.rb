# frozen_string_literal: true

require "test_helper"
require_relative "../support/staged"
require "open3"

# An allocation that fails is reported as NoMemoryError, never as success,
# and leaves nothing half built for the engine.
class AllocationFailureTest < Minitest::Test
  def run_with_failing_malloc(script)
    skip "the sanitizer owns malloc in this run" if Staging::SANITIZED
    shim = Staging::FAILING_MALLOC
    # Only the shim: a preload inherited from a checker that runs this
    # process would take malloc over first.
    out, err, status = Open3.capture3({ "LD_PRELOAD" => shim },
                                      RbConfig.ruby, "-I", STAGED, "-e", <<~RUBY)
                                        require "rubynxapi23"
                                        #{script}
                                      RUBY
    assert status.success?, err
    out
  end

  def test_failed_copies_and_blocks_raise_no_memory_error
    out = run_with_failing_malloc(<<~RUBY)
      [["toText", "abc"], ["toTextArray", %w[a b c], 2], ["toDoubleArray", [1.0, 2.0]], ["toIntArray", [1]]].each do |op, value, after|
        begin
          RubyNxApi.callMethod("failingAlloc:" + op, value, after || 0)
          puts op + ": no error"
        rescue NoMemoryError => e
          puts op + ": " + e.message
        end
      end
      puts RubyNxApi.callMethod("toText", "still works").bytesize > 8
    RUBY
    assert_equal <<~TEXT, out
      toText: failed to allocate memory
      toTextArray: failed to allocate memory
      toDoubleArray: failed to allocate memory
      toIntArray: failed to allocate memory
      true
    TEXT
  end
end
