# frozen_string_literal: true

# Draws a bar chart through the demonstration engine and writes chart.svg.
# Run it with `rake demo`, which builds the extension and the demo engine
# and places them side by side.
require "rubynxapi23"

months = %w[Jan Feb Mar Apr May Jun]
sales = [120, 95.5, 143, 170, 162.25, 210]

puts "#{RubyNxApi::Id} #{RubyNxApi::MajorVer}.#{RubyNxApi::MinorVer}"
svg = RubyNxApi.callMethod("barChart", "Sales per month, first half", months, sales)
path = File.expand_path(ARGV.fetch(0, "chart.svg"))
File.write(path, svg)
puts "wrote #{path} (#{svg.bytesize} bytes, #{months.size} bars)"

count, min, max, mean, sum = RubyNxApi.callMethod("summary", sales)
puts format("summary: %d values, min %g, max %g, mean %.2f, sum %g", count, min, max, mean, sum)

# The engine refuses what it cannot read, and says why.
broken = Object.new
def broken.to_s
  raise "this label cannot be shown"
end
begin
  RubyNxApi.callMethod("barChart", "Broken", ["ok", broken], [1, 2])
rescue TypeError => e
  puts "a label whose to_s raises: TypeError: #{e.message}"
end
begin
  RubyNxApi.callMethod("barChart", "Broken", %w[a b], [1, "two"])
rescue TypeError => e
  puts "a value that is not a number: TypeError: #{e.message}"
end
