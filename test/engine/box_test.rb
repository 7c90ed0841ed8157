# frozen_string_literal: true

require "test_helper"
require "open3"

# Under Ruby::Box each box loads its own copy of the extension, from a
# temporary folder (where no engine is beside it), around the one engine of
# the process: the load is refused, with a LoadError that says why and
# defines nothing. Ruby 4.0's own Ruby::Box is asked as it is; on a Ruby
# before it the interpreter's answer is staged by a stand-in Ruby::Box
# defined before the require (a stand-in would only reopen the real one).
class BoxTest < Minitest::Test
  REFUSAL = "LoadError:rubynxapi23 cannot be loaded with Ruby::Box enabled (RUBY_BOX=1)"
  PROBE = <<~'RUBY'
    begin
      require "rubynxapi23"
      print "loaded #{RubyNxApi.callMethod('count', 1)}"
    rescue LoadError => e
      print "LoadError:" + e.message + "|defined:" + defined?(RubyNxApi).inspect
    end
  RUBY

  STAND_INS = {
    on: "module Ruby; class Box; def self.enabled?; true; end; end; end",
    off: "module Ruby; class Box; def self.enabled?; false; end; end; end",
    mute: "module Ruby; class Box; end; end",
    absent: ""
  }.freeze

  def probe(stand_in, env)
    out, err, status = Open3.capture3({ "LD_LIBRARY_PATH" => nil, "RUBY_BOX" => nil }.merge(env), RbConfig.ruby,
                                      "-I", @dir, "-e", "#{STAND_INS.fetch(stand_in)}\n#{PROBE}")
    assert status.success?, "ruby failed: #{err}"
    out
  end

  def setup
    @dir = Staging.stage(Dir.mktmpdir("rubynxapi23-box"))
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  def assert_outcome(expected, out, label)
    if expected == :refused
      assert out.start_with?(REFUSAL), "#{label}: #{out}"
      assert out.end_with?("|defined:nil"), "a refused load defines nothing: #{out}"
    else
      assert_equal "loaded 2", out, label
    end
  end

  def test_refused_exactly_where_a_stand_in_says_boxes_are_on
    skip "this interpreter has the real Ruby::Box: tested as it is" if defined?(Ruby::Box)

    [
      [:on, {}, :refused],
      [:off, { "RUBY_BOX" => "1" }, :loaded],        # the interpreter's own answer wins
      [:mute, { "RUBY_BOX" => "1" }, :refused],      # no answer: the variable decides
      [:mute, { "RUBY_BOX" => "0" }, :loaded],
      [:absent, { "RUBY_BOX" => "1" }, :loaded]      # before Ruby::Box the variable does nothing
    ].each do |stand_in, env, expected|
      assert_outcome(expected, probe(stand_in, env), "#{stand_in} #{env}")
    end
  end

  def test_refused_exactly_where_the_real_ruby_box_is_on
    skip "this interpreter has no Ruby::Box" unless defined?(Ruby::Box)

    [[{}, :loaded], [{ "RUBY_BOX" => "0" }, :loaded], [{ "RUBY_BOX" => "1" }, :refused]].each do |env, expected|
      assert_outcome(expected, probe(:absent, env), env.inspect)
    end
  end
end
