# frozen_string_literal: true

# Drives the chart server from many client threads and checks what it says:
#   ruby soak.rb SERVER STAGED_DIR [REQUESTS [SECONDS]]
# SERVER is "puma" (config.ru, 16 threads) or "fiber" (fiber_server.rb:
# async-http, one thread, a fiber per connection). STAGED_DIR holds the
# extension and the demonstration engine. The server listens on 127.0.0.1
# only, on a port of the system's choosing; the load stops by itself after
# REQUESTS requests or SECONDS seconds, whichever comes first.
require "net/http"
require "rbconfig"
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

COMMANDS = {
  "puma" => [RbConfig.ruby, "-e", 'require "puma/cli"; Puma::CLI.new(ARGV).run', "--",
             "--bind", "tcp://127.0.0.1:0", "--threads", "#{SERVER_THREADS}:#{SERVER_THREADS}",
             "--environment", "production", File.join(__dir__, "config.ru")],
  "fiber" => [RbConfig.ruby, File.join(__dir__, "fiber_server.rb")]
}.freeze
ENVIRONMENTS = {
  "puma" => {},
  # glibc raises its mmap threshold to the largest mapped block freed; then
  # async-http's large transient buffers come from the heap and fragment it,
  # and the resident size creeps up for tens of thousands of requests while
  # the bytes in use stay level. A fixed threshold keeps them mapped, so what
  # grows is what stays allocated.
  "fiber" => { "MALLOC_MMAP_THRESHOLD_" => "32768", "PORT" => "0" }
}.freeze
SERVED_BY = { "puma" => "#{SERVER_THREADS} Puma threads", "fiber" => "async-http fibers on one thread" }.freeze
abort "soak: the server is one of #{COMMANDS.keys.join(', ')}" unless COMMANDS.key?(SERVER)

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
  deadline = clock + 30
  while (line = server.gets)
    server_output << line
    port = Integer(line[%r{Listening on http://127\.0\.0\.1:(\d+)}, 1]) if line.include?("Listening on")
    break if port || clock > deadline
  end
  raise "the #{SERVER} server did not start:\n#{server_output.join}" unless port

  # Read on, so that a server that logs much never blocks on a full pipe.
  drain = Thread.new do
    while (line = server.gets)
      server_output << line
      server_output.shift if server_output.size > 40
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
  settled_rss = lambda do
    Net::HTTP.get(URI("http://127.0.0.1:#{port}/collect"))
    resident_kib(server.pid)
  end

  elapsed = drive.call(WARM_UP)
  warmed = issued
  warm_rss = settled_rss.call
  elapsed += drive.call(REQUESTS)
  end_rss = settled_rss.call
  overlaps = Integer(Net::HTTP.get(URI("http://127.0.0.1:#{port}/overlaps")))
ensure
  if server
    begin
      Process.kill("TERM", server.pid)
    rescue StandardError
      nil
    end
    drain&.join(5)
    server.close
  end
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
puts format("server resident size: %.1f MiB after warm-up (%d requests), %.1f MiB at the end (%+.2f%%)",
            warm_rss.to_i / 1024.0, warmed, end_rss / 1024.0, growth * 100)

failures = []
failures << "errors" unless errors.empty?
failures << "overlapping engine calls" unless overlaps.zero?
failures << "resident size grew by 5% or more" unless growth < 0.05
# Memory compared from before the heaps settled says nothing.
failures << "time ran out during the warm-up" if warmed < WARM_UP
failures << "no request completed" if latencies.empty?
unless failures.empty?
  warn "the server said, last:\n#{server_output.last(20).join}" unless errors.empty?
  abort "soak (#{SERVER}) failed: #{failures.join(', ')}"
end
puts "soak (#{SERVER}) passed"
