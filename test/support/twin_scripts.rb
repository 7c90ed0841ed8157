# frozen_string_literal: true

require_relative "fresh_interpreter"

# Cases that run in an interpreter of their own, twice: converting a value
# through the engine, and as plain Ruby (the twin), where the same value's
# to_s is called directly. What the engine gives the caller is judged
# against what plain Ruby gives it, and only where the twin shows the
# behaviour the case is about.
#
# A case's script sees:
#   ENGINE        true when converting through the engine
#   convert(v)    the text of v, as the engine's caller or as plain Ruby
#                 gets it; :refused when the engine refused the value
#   outcome { }   the block's value, or the class of what it raised
#   finished!     records that a conversion ran to its end
module TwinScripts
  SCHEDULER = File.expand_path("test_scheduler.rb", __dir__)

  PREAMBLE = <<~RUBY
    $VERBOSE = true
    require "timeout"
    require #{SCHEDULER.inspect}
    begin
      require "async"
    rescue LoadError
      nil
    end
    $finished = false
    def finished!
      $finished = true
    end
    def convert(value)
      return value.to_s unless ENGINE

      packet = RubyNxApi.callMethod("toText", value)
      packet.unpack1("l<") == 1 ? packet.byteslice(16..).chomp("\\0") : :refused
    end
    def outcome
      yield.inspect
    rescue Exception => e # rubocop:disable Lint/RescueException
      e.class.name || e.class.superclass.name
    end
    def with_to_s(&block)
      Class.new { define_method(:to_s, &block) }.new
    end
  RUBY

  include FreshInterpreter

  # The script's lines of output and its errors, run by FreshInterpreter
  # (which fails a script that does not end by itself: a lost hand-over, a
  # conversion never ended).
  def run_script(body, engine:)
    head = engine ? "ENGINE = true\nrequire \"rubynxapi23\"\n" : "ENGINE = false\n"
    out, err, status = run_fresh(head + PREAMBLE + body)
    flunk "the script failed: #{out} #{err}" unless status.success?

    [out.lines.map(&:chomp), err]
  end

  def async_available?
    return @async_available if defined?(@async_available)

    @async_available = system(RbConfig.ruby, "-e", 'require "async"', err: File::NULL)
  end
end
