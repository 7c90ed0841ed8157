# frozen_string_literal: true

# Every service, the array readers, the slow-element arrays and the call,
# counted in instructions under callgrind against a floor: the least C work
# that gives the same result (bench/noop/noop.c), in a loop of the same
# shape as the count engine's (bench/engine/count_engine.c), which runs one
# service n times inside one call. Instruction counts do not vary from run
# to run, so a row over its target fails the run.
#
#   ruby bench/instructions.rb STAGED NOOP_DIR
#
# STAGED holds the extension beside the count engine. BENCH_ROWS, a regular
# expression, keeps only the rows whose names it matches. This process runs
# itself again under callgrind with --measure; each measurement there is
# taken at n and at 2n, and the difference divided by n, so that what a
# call costs to begin and end cancels.
require "rbconfig"
require "tmpdir"

STAGED, NOOP_DIR = ARGV.reject { |a| a == "--measure" }
MEASURE = ARGV.include?("--measure")
$LOAD_PATH.unshift(STAGED, NOOP_DIR)

TO_DOUBLE = 1
TO_INT = 2
TO_BOOL = 3
TO_TEXT = 4
TO_DOUBLE_ARRAY = 5
TO_INT_ARRAY = 6
TO_TEXT_ARRAY = 7
FROM_DOUBLE = 8
FROM_INT = 9
FROM_BOOL = 10
FROM_TEXT = 11
FROM_BYTES = 12
FROM_DOUBLE_ARRAY = 13
PROTECTED_DOUBLE_ARRAY = 14 # a floor only

Row = Struct.new(:name, :floor_name, :op, :floor_op, :make, :units, :unit, :n, :target, keyword_init: true)

# Values are made for their row only: a million live objects would make
# every collection of the allocating rows cost a hundred times more.
# Collections stay on, since what an allocation costs includes them; n is
# large for the allocating rows, so that the collections two counts take
# differ in proportion. The fast-path array rows' targets are their ratios
# when this task was written, rounded up by a hundredth: they may not get
# worse.
def rows
  pattern = Regexp.new(ENV.fetch("BENCH_ROWS", ""))
  all_rows.select { |row| row.name.match?(pattern) }
end

def all_rows
  floats = ->(n) { -> { Array.new(n) { |i| (i * 0.25) + 0.1 } } }
  ints = ->(n) { -> { Array.new(n) { |i| i - (n / 2) } } }
  texts = ->(n) { -> { Array.new(n) { |i| "item #{i}" } } }
  scalar = lambda do |name, floor_name, op, value, n = 2000|
    Row.new(name: name, floor_name: floor_name, op: op, floor_op: op, make: -> { value }, units: 1, unit: "call",
            n: n, target: 1.5)
  end
  array = lambda do |name, op, size, make, target|
    Row.new(name: name, floor_name: "ideal loop", op: op, floor_op: op, make: make.call(size), units: size,
            unit: "element", n: size > 1000 ? 1 : 2000, target: target)
  end
  slow = lambda do |name, make|
    Row.new(name: name, floor_name: "rb_protect + rb_num2dbl", op: TO_DOUBLE_ARRAY, floor_op: PROTECTED_DOUBLE_ARRAY,
            make: make, units: 1000, unit: "element", n: 10, target: 1.5)
  end
  [
    scalar.call("toDouble, small Integer", "rb_num2dbl", TO_DOUBLE, 12_345),
    scalar.call("toDouble, Float", "rb_num2dbl", TO_DOUBLE, 2.5),
    scalar.call("toInt, small Integer", "rb_num2dbl, half up", TO_INT, 12_345),
    scalar.call("toBool", "RTEST", TO_BOOL, true),
    scalar.call('toText + freeText, "title"', "copy up to NUL, free", TO_TEXT, "title"),
    scalar.call("fromDouble, flonum 0.5", "rb_float_new", FROM_DOUBLE, nil),
    scalar.call("fromInt", "INT2FIX", FROM_INT, nil),
    scalar.call("fromBool", "Qtrue", FROM_BOOL, nil),
    scalar.call('fromText, "title"', "rb_str_new_cstr", FROM_TEXT, nil, 100_000),
    scalar.call('fromBytes, "title"', "rb_str_new", FROM_BYTES, nil, 100_000),
    scalar.call("fromDoubleArray, 10 Floats", "rb_ary_new_from_values", FROM_DOUBLE_ARRAY, nil, 20_000),
    array.call("toDoubleArray, 10 Floats", TO_DOUBLE_ARRAY, 10, floats, 1.32),
    array.call("toDoubleArray, 1,000,000 Floats", TO_DOUBLE_ARRAY, 1_000_000, floats, 0.93),
    array.call("toDoubleArray, 10 Integers", TO_DOUBLE_ARRAY, 10, ints, 1.48),
    array.call("toDoubleArray, 1,000,000 Integers", TO_DOUBLE_ARRAY, 1_000_000, ints, 0.91),
    array.call("toIntArray, 10 Integers", TO_INT_ARRAY, 10, ints, 1.29),
    array.call("toIntArray, 1,000,000 Integers", TO_INT_ARRAY, 1_000_000, ints, 0.99),
    array.call("toTextArray, 10 short Strings", TO_TEXT_ARRAY, 10, texts, 1.24),
    array.call("toTextArray, 1,000,000 short Strings", TO_TEXT_ARRAY, 1_000_000, texts, 1.09),
    slow.call("toDoubleArray, 1,000 Bignums", -> { Array.new(1000) { |i| (2**64) + i } }),
    slow.call("toDoubleArray, 1,000 Rationals", -> { Array.new(1000) { |i| Rational(i, 3) } }),
    Row.new(name: "callMethod, 3 arguments", floor_name: "C method calling the entry", op: :call, make: -> {},
            units: 1, unit: "call", n: 2000, target: 1.08)
  ]
end

# --- under callgrind ---

def call_loop(times)
  i = 0
  while i < times
    RubyNxApi.callMethod(1, 2, 3)
    i += 1
  end
end

def floor_call_loop(times)
  i = 0
  while i < times
    NxBenchNoop.call_entry(1, 2, 3)
    i += 1
  end
end

def run_ours(row, value, times)
  row.op == :call ? call_loop(times) : RubyNxApi.callMethod(row.op, times, value, nil)
end

def run_floor(row, value, times)
  row.op == :call ? floor_call_loop(times) : NxBenchNoop.floor(row.floor_op, times, value)
end

def measure
  require "rubynxapi23"
  require "nxbench_noop"
  NxBenchNoop.load_entry(File.join(STAGED, "libnolvex.so"))
  abort "bench/instructions.rb: callgrind's counters are not reachable" unless NxBenchNoop.countable?
  rows.each_with_index do |row, k|
    value = row.make.call
    unless row.op == :call || row.op < FROM_DOUBLE || run_ours(row, value, 1) == run_floor(row, value, 1)
      abort "#{row.name}: ours and the floor built different values"
    end
    { ours: method(:run_ours), floor: method(:run_floor) }.each do |side, run|
      run.call(row, value, 1)
      [row.n, 2 * row.n].each do |n|
        GC.start
        NxBenchNoop.count_zero
        run.call(row, value, n)
        NxBenchNoop.count_dump("#{k} #{side} #{n}")
      end
    end
  end
end

# --- the driver ---

def counts(dir)
  Dir.glob(File.join(dir, "callgrind.out*")).each_with_object({}) do |file, found|
    text = File.read(file)
    label = text[/^desc: Trigger: Client Request: (.*)$/, 1]
    total = text[/^(?:summary|totals): (\d+)/, 1]
    found[label] = Integer(total) if label && total
  end
end

def drive
  Dir.mktmpdir("rubynxapi23-instructions") do |dir|
    ok = system("valgrind", "--tool=callgrind", "--quiet", "--dump-instr=no",
                "--callgrind-out-file=#{dir}/callgrind.out", RbConfig.ruby, __FILE__, "--measure", STAGED, NOOP_DIR)
    abort "bench/instructions.rb: the run under callgrind failed" unless ok
    report(counts(dir))
  end
end

def per_unit(found, index, side, row)
  low = found.fetch("#{index} #{side} #{row.n}")
  high = found.fetch("#{index} #{side} #{2 * row.n}")
  (high - low).to_f / (row.n * row.units)
end

def report(found)
  puts "Ruby #{RUBY_VERSION} (#{RUBY_PLATFORM}); instructions per unit, callgrind; ratio = ours / floor"
  puts
  puts "| path | floor | ours | floor's | ratio | target |"
  puts "|---|---|---|---|---|---|"
  missed = []
  rows.each_with_index do |row, k|
    ours = per_unit(found, k, :ours, row)
    floor = per_unit(found, k, :floor, row)
    ratio = ours / floor
    missed << row.name if ratio > row.target
    puts format("| %s | %s | %.1f /%s | %.1f /%s | %.3f | <= %.2f |", row.name, row.floor_name, ours, row.unit,
                floor, row.unit, ratio, row.target)
  end
  puts
  puts missed.empty? ? "every row within its target" : "over target: #{missed.join(', ')}"
  exit(missed.empty? ? 0 : 1)
end

MEASURE ? measure : drive
