# frozen_string_literal: true

# The chart app served by async-http: one thread, a fiber per connection.
#   ruby -I DIR fiber_server.rb
# with the extension and the demonstration engine in DIR. Listens on
# 127.0.0.1 only, on a port of the system's choosing, and says which.
require "async"
require "async/http/endpoint"
require "async/http/server"
require "async/io/shared_endpoint"
require "protocol/http/response"
require_relative "chart_app"

app = ChartApp.new
Async do
  # Bound first, so the port is known before the first connection.
  bound = Async::IO::SharedEndpoint.bound(Async::IO::Endpoint.tcp("127.0.0.1", 0))
  port = bound.wrappers.first.to_io.local_address.ip_port
  server = Async::HTTP::Server.for(Async::HTTP::Endpoint.parse("http://127.0.0.1:#{port}", bound)) do |request|
    path, query = request.path.split("?", 2)
    # The little of Rack's environment the chart app reads.
    Protocol::HTTP::Response[*app.call("PATH_INFO" => path, "QUERY_STRING" => query.to_s)]
  end
  $stdout.puts "Listening on http://127.0.0.1:#{port}"
  $stdout.flush
  server.run
end
