# frozen_string_literal: true

# Each path against a peer in the same process and on the same data; every
# output is checked before anything is timed. Times are medians of ROUNDS
# batches, ours and the peer's taken in turn.
require "ffi"
# A bundled gem from Ruby 4.0 on, so it may be missing: its row is then left out.
begin
  require "fiddle"
rescue LoadError
  warn "bench: fiddle is not installed (from Ruby 4.0 a bundled gem: gem install fiddle); no Fiddle row"
end
require "rbconfig"

STAGED, NOOP_DIR, ENGINE = ARGV
$LOAD_PATH.unshift(STAGED, NOOP_DIR)
require "rubynxapi23"
require "nxbench_noop"

ROUNDS = Integer(ENV.fetch("ROUNDS", "7"))
SUM_DOUBLES = 1
SUM_INTS = 2
TEXT_BYTES = 3
MAKE_DOUBLES = 4

def clock
  Process.clock_gettime(Process::CLOCK_MONOTONIC)
end

def median(values)
  sorted = values.sort
  sorted[sorted.size / 2]
end

# Seconds per unit for each block, measured alternately.
def race(units, ours, peer)
  times = [[], []]
  ROUNDS.times do
    [ours, peer].each_with_index do |block, k|
      GC.start
      started = clock
      block.call
      times[k] << ((clock - started) / units)
    end
  end
  times.map { |t| median(t) }
end

def check(label, expected, actual)
  raise "#{label}: expected #{expected.inspect[0, 80]}, got #{actual.inspect[0, 80]}" unless expected == actual
end

rows = []
row = lambda do |name, peer, unit, units, target, ours, theirs|
  mine, other = race(units, ours, theirs)
  rows << [name, peer, unit, mine, other, mine / other, target]
end

# --- calls ---
CALLS = 1_000_000
check("bridge call", nil, RubyNxApi.callMethod(1, 2, 3))
check("noop call", nil, NxBenchNoop.noop(1, 2, 3))
bridge = lambda do
  i = 0
  while i < CALLS
    RubyNxApi.callMethod(1, 2, 3)
    i += 1
  end
end
row.call("callMethod, 3 arguments", "no-op C method", "call", CALLS, 1.15, bridge, lambda {
  i = 0
  while i < CALLS
    NxBenchNoop.noop(1, 2, 3)
    i += 1
  end
})

module FfiEngine
  extend FFI::Library
  ffi_lib ENGINE
  attach_function :runMethod, %i[pointer int32 pointer pointer pointer], :int32
end
ffi_argv = FFI::MemoryPointer.new(:uintptr_t, 3)
ffi_result = FFI::MemoryPointer.new(:uintptr_t)
ffi_message = FFI::MemoryPointer.new(:char, 1024)
check("ffi call", 1, FfiEngine.runMethod(nil, 3, ffi_argv, ffi_result, ffi_message))
row.call("callMethod, 3 arguments", "same entry via ffi", "call", CALLS, 0.5, bridge, lambda {
  i = 0
  while i < CALLS
    FfiEngine.runMethod(nil, 3, ffi_argv, ffi_result, ffi_message)
    i += 1
  end
})

if defined?(Fiddle)
  fiddle_entry = Fiddle::Function.new(Fiddle.dlopen(ENGINE)["runMethod"],
                                      [Fiddle::TYPE_VOIDP, Fiddle::TYPE_INT, Fiddle::TYPE_VOIDP, Fiddle::TYPE_VOIDP,
                                       Fiddle::TYPE_VOIDP], Fiddle::TYPE_INT)
  fiddle_argv = Fiddle::Pointer.malloc(24, Fiddle::RUBY_FREE)
  fiddle_result = Fiddle::Pointer.malloc(8, Fiddle::RUBY_FREE)
  fiddle_message = Fiddle::Pointer.malloc(1024, Fiddle::RUBY_FREE)
  check("fiddle call", 1, fiddle_entry.call(nil, 3, fiddle_argv, fiddle_result, fiddle_message))
  row.call("callMethod, 3 arguments", "same entry via Fiddle", "call", CALLS, 0.1, bridge, lambda {
    i = 0
    while i < CALLS
      fiddle_entry.call(nil, 3, fiddle_argv, fiddle_result, fiddle_message)
      i += 1
    end
  })
end

# --- reading arrays ---
N = 1_000_000
floats = Array.new(N) { |i| (i * 0.25) + 0.1 }
ints = Array.new(N) { |i| i - (N / 2) }
texts = Array.new(100_000) { |i| "item #{i}" }
check("toDoubleArray floats", floats.inject(:+), RubyNxApi.callMethod(SUM_DOUBLES, floats))
check("toDoubleArray ints", ints.inject(:+).to_f, RubyNxApi.callMethod(SUM_DOUBLES, ints))
check("toIntArray", ints.inject(:+).to_f, RubyNxApi.callMethod(SUM_INTS, ints))
check("toTextArray", texts.sum(&:bytesize).to_f, RubyNxApi.callMethod(TEXT_BYTES, texts))
check("pack d*", 8 * N, floats.pack("d*").bytesize)

row.call("toDoubleArray, Floats", 'Array#pack("d*")', "element", N, 0.25,
         -> { RubyNxApi.callMethod(SUM_DOUBLES, floats) }, -> { floats.pack("d*") })
row.call("toDoubleArray, Integers", 'Array#pack("d*")', "element", N, 0.25,
         -> { RubyNxApi.callMethod(SUM_DOUBLES, ints) }, -> { ints.pack("d*") })
row.call("toIntArray, Integers", 'Array#pack("l*")', "element", N, 0.25,
         -> { RubyNxApi.callMethod(SUM_INTS, ints) }, -> { ints.pack("l*") })
row.call("toTextArray, 100,000 short Strings", 'Array#join("\0")', "element", texts.size, 0.6,
         -> { RubyNxApi.callMethod(TEXT_BYTES, texts) }, -> { texts.join("\0") })

# The same jobs as plain C loops (bench/noop): what is left is the cost of
# the readers' own checks and bookkeeping.
check("ideal doubles", RubyNxApi.callMethod(SUM_DOUBLES, floats), NxBenchNoop.sum_doubles(floats))
check("ideal doubles from Integers", RubyNxApi.callMethod(SUM_DOUBLES, ints), NxBenchNoop.sum_doubles(ints))
check("ideal ints", RubyNxApi.callMethod(SUM_INTS, ints), NxBenchNoop.sum_ints(ints))
check("ideal texts", RubyNxApi.callMethod(TEXT_BYTES, texts), NxBenchNoop.text_bytes(texts))
row.call("toDoubleArray, Floats", "ideal loop", "element", N, 1.25,
         -> { RubyNxApi.callMethod(SUM_DOUBLES, floats) }, -> { NxBenchNoop.sum_doubles(floats) })
row.call("toDoubleArray, Integers", "ideal loop", "element", N, 1.25,
         -> { RubyNxApi.callMethod(SUM_DOUBLES, ints) }, -> { NxBenchNoop.sum_doubles(ints) })
row.call("toIntArray, Integers", "ideal loop", "element", N, 1.25,
         -> { RubyNxApi.callMethod(SUM_INTS, ints) }, -> { NxBenchNoop.sum_ints(ints) })
row.call("toTextArray, 100,000 short Strings", "ideal loop", "element", texts.size, 1.25,
         -> { RubyNxApi.callMethod(TEXT_BYTES, texts) }, -> { NxBenchNoop.text_bytes(texts) })

# --- building arrays ---
series = Array.new(N) { |i| 0.5 * i }.pack("d*")
check("fromDoubleArray", series.unpack("d*"), RubyNxApi.callMethod(MAKE_DOUBLES, N))
row.call("fromDoubleArray, 1,000,000 Floats", 'String#unpack("d*")', "element", N, 1.1,
         -> { RubyNxApi.callMethod(MAKE_DOUBLES, N) }, -> { series.unpack("d*") })

# --- memory: peak resident size of a fresh process ---
def peak(read)
  script = <<~RUBY
    $LOAD_PATH.unshift(#{STAGED.inspect})
    require "rubynxapi23"
    floats = Array.new(10_000_000) { |i| i * 0.5 }
    RubyNxApi.callMethod(1, floats) if #{read}
    print File.read("/proc/self/status")[/VmHWM:\\s+(\\d+)/, 1]
  RUBY
  Integer(IO.popen([RbConfig.ruby, "-e", script], &:read)) * 1024
end
memory = if File.exist?("/proc/self/status")
           built = median(Array.new(3) { peak(false) })
           read = median(Array.new(3) { peak(true) })
           (read - built).to_f
         end

puts "Ruby #{RUBY_VERSION} (#{RUBY_PLATFORM}), #{begin
  File.read('/proc/cpuinfo')[/model name\s*:\s*(.*)/,
                             1]
rescue StandardError
  'unknown CPU'
end}"
puts "medians of #{ROUNDS} rounds; ratio = ours / peer"
puts
puts "| path | peer | ours | peer's | ratio | target |"
puts "|---|---|---|---|---|---|"
failed = []
rows.each do |name, peer, unit, mine, other, ratio, target|
  failed << name if ratio > target
  puts format("| %s | %s | %.2f ns/%s | %.2f ns/%s | %.3f | <= %.2f |", name, peer, mine * 1e9, unit, other * 1e9, unit,
              ratio, target)
end
if memory
  limit = (8 * 10_000_000) + (4 * 1024 * 1024)
  failed << "memory" if memory > limit
  puts format("| toDoubleArray, 10,000,000 Floats: peak RSS over building only | 8 bytes/element + 4 MiB " \
              "| %.1f MiB | %.1f MiB | %.3f | <= 1.00 |",
              memory / (2**20), limit / (2.0**20), memory / limit)
end
puts
puts failed.empty? ? "every row within its target" : "over target: #{failed.join(', ')}"
