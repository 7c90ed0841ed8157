# frozen_string_literal: true

# The demonstration engine (built against the engine writer's header), the
# chart it draws, and the folder the soak serves it from.
DEMO_ENGINE = c_library_task("#{BUILD}/engines/demo/libnolvex.so", "examples/engine/demo_engine.c", __FILE__,
                             libs: %w[-lm -pthread])
file DEMO_ENGINE => ENGINE_HEADER

namespace :demo do
  # The demonstration engine has tests of its own (test:prepare builds it).
  task engine: DEMO_ENGINE
end

# The extension and the demonstration engine side by side, as users place them.
def with_demo_staged(name)
  require "tmpdir"
  Dir.mktmpdir("rubynxapi23-#{name}") do |dir|
    cp EXTENSION, dir, verbose: false
    cp DEMO_ENGINE, dir, verbose: false
    yield dir
  end
end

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
