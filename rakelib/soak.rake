# frozen_string_literal: true

# The chart server under load, through the demonstration engine: Puma's
# threads, async-http's fibers, then a Puma cluster preloaded and one with
# fork_worker, whose busy workers fork children that draw; every child's
# and worker's overlap count must be 0. The fork-worker row says it skipped
# where Puma has no fork_worker.
SOAK_SERVERS = %w[puma fiber puma-cluster puma-fork-worker].freeze

desc "Serve charts from Puma's threads, async-http's fibers, then a Puma cluster preloaded and with fork_worker " \
     "forking from busy workers, on 127.0.0.1 under 32 client threads (SOAK_REQUESTS, SOAK_SECONDS: each)"
task soak: %i[compile demo:engine] do
  with_demo_staged("soak") do |dir|
    SOAK_SERVERS.each do |server|
      sh RbConfig.ruby, "examples/server/soak.rb", server, dir, ENV.fetch("SOAK_REQUESTS", "20000"),
         ENV.fetch("SOAK_SECONDS", "600")
    end
  end
end
