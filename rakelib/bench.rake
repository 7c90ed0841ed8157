# frozen_string_literal: true

# Benchmarks: each conversion and the call bridge timed against its peer,
# and counted in instructions under callgrind against its floor.
BENCH_ENGINE = c_library_task("#{BUILD}/engines/bench/libnolvex.so", "bench/engine/bench_engine.c", __FILE__,
                              libs: %w[-lm -pthread])
COUNT_ENGINE = c_library_task("#{BUILD}/engines/count/libnolvex.so", "bench/engine/count_engine.c", __FILE__,
                              libs: %w[-lm -pthread])
# Both are built against the engine writer's header.
file BENCH_ENGINE => ENGINE_HEADER
file COUNT_ENGINE => ENGINE_HEADER

# The peer: an extension whose method does nothing.
NOOP_EXTENSION = "#{BUILD}/bench/noop/nxbench_noop.#{RbConfig::CONFIG['DLEXT']}"
file NOOP_EXTENSION => %w[bench/noop/noop.c bench/noop/extconf.rb] do
  dir = File.dirname(NOOP_EXTENSION)
  mkdir_p dir
  Dir.chdir(dir) do
    sh RbConfig.ruby, File.join(ROOT, "bench/noop/extconf.rb"), "--srcdir=#{File.join(ROOT, 'bench/noop')}"
    sh "make", "-s"
  end
end

# The extension and an engine side by side in a folder of their own.
def with_bench_staged(name, engine)
  require "tmpdir"
  Dir.mktmpdir("rubynxapi23-#{name}") do |dir|
    cp EXTENSION, dir
    cp engine, dir
    yield dir
  end
end

desc "Benchmark each conversion and the call bridge against its peer"
task bench: [:compile, BENCH_ENGINE, NOOP_EXTENSION] do
  with_bench_staged("bench", BENCH_ENGINE) do |dir|
    sh RbConfig.ruby, "bench/run.rb", dir, File.dirname(NOOP_EXTENSION), File.join(dir, "libnolvex.so")
  end
end

# Each service, the array readers and the call counted in instructions
# under callgrind against its floor (bench/instructions.rb), and what a
# server's calls convert also after require "timeout" and "net/http"; a row
# over its target fails the task.
desc "Count every service's instructions against its floor under callgrind, the server rows in three settings; " \
     "fails on a row over its target"
task "bench:instructions" => [:compile, COUNT_ENGINE, NOOP_EXTENSION] do
  with_bench_staged("count", COUNT_ENGINE) do |dir|
    sh RbConfig.ruby, "bench/instructions.rb", dir, File.dirname(NOOP_EXTENSION)
  end
end
