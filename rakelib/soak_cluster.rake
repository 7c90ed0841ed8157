# frozen_string_literal: true

# The soak's Puma cluster rows, after its threads and fibers: busy workers
# fork children that draw, and every child's and worker's overlap count
# must be 0. The fork-worker row says it skipped where Puma has no
# fork_worker.
desc "Then serve charts from a Puma cluster, preloaded and with fork_worker, forking from busy workers"
task :soak do
  with_demo_staged("soak-cluster") do |dir|
    %w[puma-cluster puma-fork-worker].each do |server|
      sh RbConfig.ruby, "examples/server/soak.rb", server, dir, ENV.fetch("SOAK_REQUESTS", "20000"),
         ENV.fetch("SOAK_SECONDS", "600")
    end
  end
end
