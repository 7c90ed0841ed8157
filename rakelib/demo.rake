# frozen_string_literal: true

# The demonstration engine (built against the engine writer's header), the
# chart it draws, and the servers' soak under load.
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

desc "Serve charts from Puma's threads, then from async-http's fibers, on 127.0.0.1 under 32 client threads " \
     "(SOAK_REQUESTS, SOAK_SECONDS: each)"
task soak: [:compile, DEMO_ENGINE] do
  with_demo_staged("soak") do |dir|
    %w[puma fiber].each do |server|
      sh RbConfig.ruby, "examples/server/soak.rb", server, dir, ENV.fetch("SOAK_REQUESTS", "20000"),
         ENV.fetch("SOAK_SECONDS", "600")
    end
  end
end
