# frozen_string_literal: true

require "test_helper"
require_relative "../support/staged"
require "open3"

# Where the thread's masks are not found (an interpreter that keeps them
# elsewhere), conversions defer through Thread.handle_interrupt instead,
# and every test of deferral holds there too. The collector's walk is
# replaced by one that reports nothing.
class HandleInterruptFallbackTest < Minitest::Test
  DEFERRAL_TESTS = %w[caller_deferral_test.rb interrupt_test.rb gate_test.rb raised_into_fiber_test.rb].freeze

  def setup
    skip "a preload of ours would come before the checker's" if Staging::SANITIZED || ENV["RUBYNXAPI23_UNDER_VALGRIND"]
    # The files it runs again take minutes under an emulated processor, and
    # which way is taken does not depend on the processor.
    skip "the matrix's row emulates this processor" if ENV["RUBYNXAPI23_MATRIX_EMULATED"] == "1"
    @env = { "LD_PRELOAD" => Staging::NO_REACHABLE_WALK, "RUBYNXAPI23_TEST_HANDLE_INTERRUPT_ONLY" => "1" }
  end

  def test_the_extension_asks_for_the_walk_and_still_converts
    out, status = Open3.capture2e(@env, RbConfig.ruby, "-I", STAGED, "-e", <<~RUBY)
      require "rubynxapi23"
      late = Object.new
      def late.to_s
        "late"
      end
      print ENV["RUBYNXAPI23_TEST_WALK_ASKED"], " ", RubyNxApi.callMethod("toTexts", late, "plain").unpack("l<*").inspect
    RUBY
    assert status.success?, out
    assert_equal "1 [1, 1]", out
  end

  def test_the_deferral_tests_hold_without_the_threads_masks
    DEFERRAL_TESTS.each do |file|
      out, status = Open3.capture2e(@env, RbConfig.ruby, "-w", "-I", File.join(Staging::ROOT, "test"),
                                    File.join(__dir__, file))
      assert status.success?, "#{file} through Thread.handle_interrupt:\n#{out}"
    end
  end
end
