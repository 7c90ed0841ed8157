# frozen_string_literal: true

# Run with the extension and the demonstration engine on the load path:
# `rake soak` does it, or `ruby -I DIR -S puma config.ru` with both in DIR.
require_relative "chart_app"
run ChartApp.new
