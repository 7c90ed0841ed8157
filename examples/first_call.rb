# frozen_string_literal: true

require "rubynxapi23"

puts "#{RubyNxApi::Id} #{RubyNxApi::MajorVer}.#{RubyNxApi::MinorVer}"
svg = RubyNxApi.callMethod("barChart", "Sales", %w[Jan Feb Mar], [120, 95.5, 143])
File.write("sales.svg", svg)
count, min, max, mean = RubyNxApi.callMethod("summary", [120, 95.5, 143])
puts "wrote sales.svg; #{count.to_i} values from #{min} to #{max}, mean #{mean}"
begin
  RubyNxApi.callMethod("barChart", "Sales", %w[Jan Feb], [120, "lots"])
rescue TypeError => e
  puts "refused: #{e.message}"
end
