# frozen_string_literal: true

require "test_helper"
require_relative "../support/engine"

class CallMethodTest < Minitest::Test
  include Engine

  def test_module_members_in_order
    # Forks wait for the engine on every Ruby.
    assert_equal %i[Copyright ForkGuard Id MajorVer MinorVer SuspendedCallError], RubyNxApi.constants.sort
    assert_equal RubyNxApi::ForkGuard, Process.singleton_class.ancestors.first
    assert_operator RubyNxApi::SuspendedCallError, :<, Exception
    refute_operator RubyNxApi::SuspendedCallError, :<, StandardError
    assert_equal 5, RubyNxApi::MajorVer
    assert_equal 0, RubyNxApi::MinorVer
    assert_equal "Nolvex Ruby API", RubyNxApi::Id
    assert_match(/\ACopyright [^\n]+\z/, RubyNxApi::Copyright)
    assert_equal(-1, RubyNxApi.method(:callMethod).arity)
    assert_includes RubyNxApi.private_instance_methods, :callMethod
  end

  def test_arguments_reach_the_engine_as_given
    assert_equal 1, call("count")
    assert_equal 4, call("count", 1, "two", [3])
    object = Object.new
    assert_same object, call("echo", object)
    assert_nil call("nothing")
  end

  def test_zero_arguments_reach_the_engine_as_a_count_of_zero
    error = assert_raises(TypeError) { RubyNxApi.callMethod }
    assert_equal "no operation given", error.message
  end

  def test_engine_failures_raise_type_error_with_the_sanitised_message
    [["fail", "50% done"], ["failSilently"], ["storeThenFail"], ["fail", "%s%n%%"]].zip(
      ["50# done", "", "stored, then failed", "#s#n##"]
    ).each do |args, message|
      error = assert_raises(TypeError) { call(*args) }
      assert_equal message, error.message
    end
  end

  def test_a_message_filling_the_whole_buffer_is_cut_at_its_last_byte
    error = assert_raises(TypeError) { call("fillMessage") }
    assert_equal "x" * 1023, error.message
  end

  def test_the_typical_call
    assert_equal "7|title|1,2.5,0", call("example", 7, "title", [1, 2.5, nil])
    error = assert_raises(TypeError) { call("example", 7, "title", [1, "2.5", nil]) }
    assert_equal "argument 3 is not an array of numbers", error.message
  end

  def test_release_services_tolerate_what_they_promise_to
    assert_equal 1, call("releaseShared", "", [nil, "", "a", :b])
    assert_equal 1, call("releaseShared", nil, nil)
  end
end
