# frozen_string_literal: true

# The chart app served by Puma's threads, on 127.0.0.1 only:
#   rake demo && ruby -Ilib examples/server/thread_server.rb
# PORT (9292) chooses the port, 0 one of the system's choosing; Puma says
# which. Ctrl-C stops it once the requests in progress are answered.
require "puma"
require "puma/configuration"
require "puma/launcher"
require_relative "chart_app"

port = Integer(ENV.fetch("PORT", "9292"))
configuration = Puma::Configuration.new do |config|
  config.bind "tcp://127.0.0.1:#{port}"
  config.threads 16, 16
  config.environment "production"
  config.app ChartApp.new
end
Puma::Launcher.new(configuration).run
