# frozen_string_literal: true

# The chart app served by async-http: one thread, a fiber per connection,
# on 127.0.0.1 only:
#   rake demo && ruby -Ilib examples/server/fiber_server.rb
# PORT (9293) chooses the port, 0 one of the system's choosing; it says
# which. Ctrl-C stops it.
require "async"
require "async/http/endpoint"
require "async/http/server"
require "async/io/shared_endpoint"
require "protocol/http/response"
require_relative "chart_app"

app = ChartApp.new
port = Integer(ENV.fetch("PORT", "9293"))
# Ctrl-C stops the server from inside the reactor: the trap only writes to
# a pipe that a task waits on. Raised into the main thread instead, the
# Interrupt could land inside the reactor's own locked sections, and its
# cleanup would then fail. Trapped rather than left to the default, which
# a shell that starts the server in the background (a script, no job
# control) turns into ignored.
stop_reader, stop_writer = IO.pipe
Signal.trap("INT") { stop_writer.write_nonblock(".", exception: false) }
Async do |task|
  # Bound first, so the port is known before the first connection.
  bound = Async::IO::SharedEndpoint.bound(Async::IO::Endpoint.tcp("127.0.0.1", port))
  port = bound.wrappers.first.to_io.local_address.ip_port
  server = Async::HTTP::Server.for(Async::HTTP::Endpoint.parse("http://127.0.0.1:#{port}", bound)) do |request|
    path, query = request.path.split("?", 2)
    # The little of Rack's environment the chart app reads.
    Protocol::HTTP::Response[*app.call("PATH_INFO" => path, "QUERY_STRING" => query.to_s)]
  end
  serving = task.async { server.run }
  $stdout.puts "Listening on http://127.0.0.1:#{port}", "Use Ctrl-C to stop"
  $stdout.flush
  Async::IO::Generic.new(stop_reader).read(1)
  serving.stop
  bound.close
end
$stdout.puts "Stopped"
