# frozen_string_literal: true

# Puma's cluster mode for the soak: `puma -C cluster.rb config.ru`.
# SOAK_FORK_WORKER=1 has worker 0 fork the others (fork_worker, reforking
# on SIGURG only), otherwise the application is loaded once in the master
# before the workers are forked (preload_app!). Each worker writes its
# overlap count into SOAK_REPORTS as it shuts down, so that every worker,
# reforked ones included, is counted.
workers Integer(ENV.fetch("SOAK_WORKERS", "2"))
if ENV["SOAK_FORK_WORKER"] == "1"
  fork_worker 0
else
  preload_app!
end

reports = ENV.fetch("SOAK_REPORTS")
on_worker_shutdown do |index|
  File.write(File.join(reports, "worker-#{index}-#{Process.pid}"), RubyNxApi.callMethod("overlaps").to_s)
end
