# frozen_string_literal: true

require "io/wait"
require "uri"
require "rubynxapi23"

# A Rack application that draws the demonstration engine's bar chart from
# the query: /chart?title=Sales&labels=Jan,Feb,Mar&values=120,95.5,143.
# /overlaps tells how often two callers were inside the engine at once;
# /collect runs a full garbage collection, for a soak to read the resident
# size of what stays allocated; /fork forks the serving process while its
# other threads draw, and answers with the child's overlap count after
# it drew a few charts itself.
# Served by Puma's threads (config.ru) or by async-http's fibers
# (fiber_server.rb).
class ChartApp
  # A label whose text is Ruby code: the engine reads it through to_s in
  # the middle of its call, and that code waits for IO. The wait lets other
  # threads run, and under a fiber scheduler it yields to other fibers of
  # the same thread, so either server has callers meet inside the engine.
  class Label
    def initialize(name, index)
      @name = name
      @index = index
    end

    def to_s
      # A pipe of its own: a fiber scheduler watches one waiter per IO.
      IO.pipe do |reader, writer|
        writer.syswrite(".")
        reader.wait_readable
        reader.sysread(1)
      end
      "#{@name} (#{@index + 1})"
    end
  end

  SVG = { "content-type" => "image/svg+xml" }.freeze
  TEXT = { "content-type" => "text/plain" }.freeze

  def call(env)
    case env["PATH_INFO"]
    when "/chart" then chart(URI.decode_www_form(env["QUERY_STRING"].to_s).to_h)
    when "/overlaps" then [200, TEXT, [RubyNxApi.callMethod("overlaps").to_s]]
    when "/collect" then collect
    when "/fork" then fork_and_draw
    else [404, TEXT, ["not found\n"]]
    end
  end

  private

  def collect
    GC.start
    [200, TEXT, ["collected\n"]]
  end

  # The child never returns into the server: it reports through a pipe and
  # leaves with exit!, running none of the server's exit handlers.
  def fork_and_draw
    reader, writer = IO.pipe
    pid = fork do
      reader.close
      3.times { |i| RubyNxApi.callMethod("barChart", "Child #{i}", [Label.new("a", i), "b"], [1.5, i]) }
      writer.write(RubyNxApi.callMethod("overlaps").to_s)
      exit!(0)
    end
    writer.close
    overlaps = reader.read
    status = Process.wait2(pid)[1]
    return [500, TEXT, ["child #{status.inspect}\n"]] unless status.success? && !overlaps.empty?

    [200, TEXT, [overlaps]]
  ensure
    reader&.close
    writer&.close
  end

  def chart(query)
    labels = query.fetch("labels", "").split(",").each_with_index.map { |name, i| Label.new(name, i) }
    values = query.fetch("values", "").split(",").map { |value| Float(value) }
    [200, SVG, [RubyNxApi.callMethod("barChart", query.fetch("title", "Chart"), labels, values)]]
  rescue ArgumentError, TypeError => e
    [422, TEXT, ["#{e.message}\n"]]
  end
end
