# frozen_string_literal: true

# Drives the chart server from many client threads and checks what it says:
#   ruby soak.rb SERVER STAGED_DIR [REQUESTS [SECONDS]]
# SERVER is "puma" (config.ru, 16 threads), "fiber" (fiber_server.rb:
# async-http, one thread, a fiber per connection), or Puma's cluster mode
# (cluster.rb, 2 workers of 16 threads): "puma-cluster" with the application
# preloaded in the master, "puma-fork-worker" with worker 0 forking the
# others, reforked once under load. In cluster mode another client keeps
# asking for /fork, so that busy workers fork children which draw and
# report their overlap count, and every worker reports its own as it shuts
# down; every count must be 0. STAGED_DIR holds the
# extension and the demonstration engine. The server listens on 127.0.0.1
# only, on a port of the system's choosing; the load stops by itself after
# REQUESTS requests or SECONDS seconds, whichever comes first.
require "net/http"
require "fileutils"
require "rbconfig"
require "tmpdir"
require "uri"

SERVER = ARGV.fetch(0)
STAGED = ARGV.fetch(1)
REQUESTS = Integer(ARGV.fetch(2, "20000"))
SECONDS = Float(ARGV.fetch(3, "600"))
SERVER_THREADS = 16
CLIENT_THREADS = 32
# Memory is compared from here on: by then every query has been drawn and
# the interpreter's heaps have grown to their working size. The load pauses
# there to read it.
WARM_UP = REQUESTS / 4

WORKERS = 2
CLUSTER = SERVER.start_with?("puma-")
# Forks asked for while the load runs, one at a time.
FORKS = [REQUESTS / 100, 5].max

PUMA = [RbConfig.ruby, "-e", 'require "puma/cli"; Puma::CLI.new(ARGV).run', "--",
        "--bind", "tcp://127.0.0.1:0", "--threads", "#{SERVER_THREADS}:#{SERVER_THREADS}",
        "--environment", "production"].freeze
CLUSTER_PUMA = [*PUMA, "--config", File.join(__dir__, "cluster.rb"), File.join(__dir__, "config.ru")].freeze
COMMANDS = {
  "puma" => [*PUMA, File.join(__dir__, "config.ru")],
  "fiber" => [RbConfig.ruby, File.join(__dir__, "fiber_server.rb")],
  "puma-cluster" => CLUSTER_PUMA,
  "puma-fork-worker" => CLUSTER_PUMA
}.freeze
REPORTS = Dir.mktmpdir("rubynxapi23-soak-reports")
at_exit { FileUtils.rm_rf(REPORTS) }
ENVIRONMENTS = {
  "puma" => {},
  "puma-cluster" => { "SOAK_WORKERS" => WORKERS.to_s, "SOAK_REPORTS" => REPORTS },
  "puma-fork-worker" => { "SOAK_WORKERS" => WORKERS.to_s, "SOAK_REPORTS" => REPORTS, "SOAK_FORK_WORKER" => "1" },
  # glibc raises its mmap threshold to the largest mapped block freed; then
  # async-http's large transient buffers come from the heap and fragment it,
  # and the resident size creeps up for tens of thousands of requests while
  # the bytes in use stay level. A fixed threshold keeps them mapped, so what
  # grows is what stays allocated.
  "fiber" => { "MALLOC_MMAP_THRESHOLD_" => "32768", "PORT" => "0" }
}.freeze
SERVED_BY = {
  "puma" => "#{SERVER_THREADS} Puma threads", "fiber" => "async-http fibers on one thread",
  "puma-cluster" => "#{WORKERS} preloaded Puma workers of #{SERVER_THREADS} threads",
  "puma-fork-worker" => "#{WORKERS} Puma workers of #{SERVER_THREADS} threads forked by worker 0"
}.freeze
abort "soak: the server is one of #{COMMANDS.keys.join(', ')}" unless COMMANDS.key?(SERVER)
if SERVER == "puma-fork-worker"
  require "puma/cli"
  unless Puma::DSL.method_defined?(:fork_worker)
    puts "soak (#{SERVER}) skipped: Puma #{Puma::Const::PUMA_VERSION} has no fork_worker"
    exit
  end
end
# Worker boots the server logged: the fork-worker row waits for its refork.
BOOTED = /Worker \d+ \(PID: \d+\) booted/.freeze

def clock
  Process.clock_gettime(Process::CLOCK_MONOTONIC)
end

def resident_kib(pid)
  File.read("/proc/#{pid}/status")[/^VmRSS:\s+(\d+)/, 1].to_i
end

QUERIES = Array.new(24) do |q|
  labels = Array.new(3 + (q % 9)) { |i| "L#{q}-#{i}" }
  values = labels.each_index.map { |i| ((q + 1) * (i + 3) * 7.25) % 500 }
  "/chart?#{URI.encode_www_form(title: "Soak <#{q}> & more", labels: labels.join(','), values: values.join(','))}"
end.freeze

server = IO.popen({ "RUBYLIB" => STAGED }.merge(ENVIRONMENTS.fetch(SERVER)), COMMANDS.fetch(SERVER),
                  err: %i[child out])
server_output = []
begin
  port = nil
  boots = 0
  deadline = clock + 30
  while (line = server.gets)
    server_output << line
    boots += 1 if line.match?(BOOTED)
    port = Integer(line[%r{Listening on http://127\.0\.0\.1:(\d+)}, 1]) if line.include?("Listening on")
    break if port || clock > deadline
  end
  raise "the #{SERVER} server did not start:\n#{server_output.join}" unless port

  # Read on, so that a server that logs much never blocks on a full pipe.
  drain = Thread.new do
    while (line = server.gets)
      server_output << line
      server_output.shift if server_output.size > 40
      boots += 1 if line.match?(BOOTED)
    end
  end

  # What one client alone gets for each query: the bytes every answer under
  # load must equal.
  reference = Net::HTTP.start("127.0.0.1", port) do |http|
    QUERIES.to_h do |query|
      response = http.get(query)
      raise "#{query}: #{response.code}" unless response.code == "200"

      [query, response.body]
    end
  end

  lock = Mutex.new
  issued = 0
  errors = Hash.new(0)
  latencies = []
  stop_at = clock + SECONDS
  # Every client on a keep-alive connection of its own until the count
  # reaches limit or time runs out; returns the time it took.
  drive = lambda do |limit|
    started = clock
    Array.new(CLIENT_THREADS) do |c|
      Thread.new do
        mine = []
        Net::HTTP.start("127.0.0.1", port) do |http|
          loop do
            n = lock.synchronize { issued < limit && clock < stop_at ? (issued += 1) : nil }
            break unless n

            query = QUERIES[((n * 7) + c) % QUERIES.size]
            sent = clock
            begin
              response = http.get(query)
              mine << (clock - sent)
              if response.code != "200"
                lock.synchronize { errors["HTTP #{response.code}"] += 1 }
              elsif response.body != reference[query]
                lock.synchronize { errors["body differs"] += 1 }
              end
            rescue StandardError => e
              lock.synchronize { errors[e.class.name] += 1 }
            end
          end
        end
        lock.synchronize { latencies.concat(mine) }
      end
    end.each(&:join)
    clock - started
  end
  # Read with the server idle and after a full collection: what stays
  # allocated, not what the next collection would free, which depends on
  # how long a server's requests keep their objects.
  # The workers are processes of their own: the master's size says nothing.
  settled_rss = lambda do
    Net::HTTP.get(URI("http://127.0.0.1:#{port}/collect"))
    CLUSTER ? nil : resident_kib(server.pid)
  end
  # In cluster mode, a client that asks for one fork after another while
  # the others load the workers, until the load ends or FORKS are done.
  fork_counts = []
  forker = lambda do
    Thread.new do
      Net::HTTP.start("127.0.0.1", port, read_timeout: 60) do |http|
        while fork_counts.size < FORKS && lock.synchronize { issued < REQUESTS && clock < stop_at }
          begin
            response = http.get("/fork")
            fork_counts << (response.code == "200" ? Integer(response.body) : "HTTP #{response.code}")
          rescue StandardError => e
            fork_counts << e.class.name
          end
        end
      end
    end
  end

  elapsed = drive.call(WARM_UP)
  warmed = issued
  warm_rss = settled_rss.call
  forking = forker.call if CLUSTER
  # Worker 0 forks the others anew while they serve.
  Process.kill("URG", server.pid) if SERVER == "puma-fork-worker"
  elapsed += drive.call(REQUESTS)
  forking&.join
  end_rss = settled_rss.call
  overlaps = Integer(Net::HTTP.get(URI("http://127.0.0.1:#{port}/overlaps")))
  # The refork is done once its workers have booted too: the first boot of
  # every worker, then all but worker 0 again.
  expected_boots = SERVER == "puma-fork-worker" ? (2 * WORKERS) - 1 : 0
  refork_deadline = clock + 60
  Thread.pass while boots < expected_boots && clock < refork_deadline && drain.join(0.05).nil?
ensure
  if server
    begin
      Process.kill("TERM", server.pid)
    rescue StandardError
      nil
    end
    drain&.join(5)
    # Waits for the server; a cluster's master ends after its workers,
    # which report as they shut down.
    server.close
  end
end
worker_reports = Dir.glob(File.join(REPORTS, "worker-*")).to_h do |path|
  [File.basename(path), Integer(File.read(path))]
end

latencies.sort!
percentile = ->(p) { latencies[[(latencies.size * p).ceil - 1, 0].max] * 1000 }
growth = warm_rss && end_rss ? (end_rss - warm_rss).to_f / warm_rss : Float::NAN
puts format("soak (%s): %d requests from %d clients to %s in %.1f s: %.0f requests/s",
            SERVER, latencies.size, CLIENT_THREADS, SERVED_BY.fetch(SERVER), elapsed, latencies.size / elapsed)
puts format("latency p50 %.2f ms, p99 %.2f ms", percentile.call(0.5), percentile.call(0.99))
puts "errors: #{if errors.empty?
                  0
                else
                  errors.map do |kind, n|
                    "#{kind} x#{n}"
                  end.join(', ')
                end}; overlapping engine calls (an entry from another thread, an exit out of order): #{overlaps}"
# Each count with how often it came ("0 x50").
def counted(counts)
  counts.group_by(&:itself).map { |count, same| "#{count} x#{same.size}" }.join(", ")
end

if CLUSTER
  puts "forks from busy workers: #{fork_counts.size}, the children's overlap counts: #{counted(fork_counts)}"
  puts "workers' overlap counts as they shut down: #{worker_reports.size} workers, " \
       "#{counted(worker_reports.values)}; worker boots logged: #{boots}"
else
  puts format("server resident size: %.1f MiB after warm-up (%d requests), %.1f MiB at the end (%+.2f%%)",
              warm_rss.to_i / 1024.0, warmed, end_rss / 1024.0, growth * 100)
end

failures = []
failures << "errors" unless errors.empty?
failures << "overlapping engine calls" unless overlaps.zero?
if CLUSTER
  failures << "no fork from a busy worker" if fork_counts.empty?
  failures << "a forked child's overlaps" unless fork_counts.all?(0)
  failures << "fewer worker reports than workers started" if worker_reports.size < [WORKERS, expected_boots].max
  failures << "a worker's overlaps" unless worker_reports.values.all?(0)
  failures << "the refork did not finish" if boots < expected_boots
else
  failures << "resident size grew by 5% or more" unless growth < 0.05
end
# Memory compared from before the heaps settled says nothing.
failures << "time ran out during the warm-up" if warmed < WARM_UP
failures << "no request completed" if latencies.empty?
unless failures.empty?
  warn "the server said, last:\n#{server_output.last(20).join}" unless errors.empty?
  abort "soak (#{SERVER}) failed: #{failures.join(', ')}"
end
puts "soak (#{SERVER}) passed"
