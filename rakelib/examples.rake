# frozen_string_literal: true

# The demonstration engine is left beside the extension in lib/, where
# `rake doctor`, `ruby -Ilib examples/chart.rb` and the example servers
# find it; lib/*.so is ignored by git and never packaged.
DEMO_PLACED = "#{LIB_DIR}/libnolvex.so"
file DEMO_PLACED => DEMO_ENGINE do
  cp DEMO_ENGINE, DEMO_PLACED
end

desc "Build the extension and the demonstration engine, place the engine beside the extension in lib/, " \
     "then draw chart.svg"
task demo: [:compile, DEMO_PLACED] do
  ruby "-I", LIB_DIR, "examples/chart.rb", File.join(ROOT, "chart.svg"), verbose: false
end
