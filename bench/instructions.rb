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
#
# A server has more loaded than a bare interpreter, and what is loaded can
# change what a conversion that runs Ruby code must do. The server rows
# run in three settings: bare, after require "timeout" and after require
# "net/http" (--require=LIB). A library cannot be unloaded, so each setting
# is an interpreter of its own, and the server rows have one to themselves
# in each (--server), so that the three differ in the library alone, not in
# the heap other rows left. The other rows run bare only.
require "rbconfig"
require "tmpdir"

STAGED, NOOP_DIR = ARGV.grep_v(/\A--/)
MEASURE = ARGV.include?("--measure")
PRELOAD = ARGV.map { |a| a[/\A--require=(.+)\z/, 1] }.compact.first
SERVER = ARGV.include?("--server")
$LOAD_PATH.unshift(STAGED, NOOP_DIR)

# Each setting's name, and what its process requires before the extension.
SETTINGS = { "bare interpreter" => nil, 'require "timeout" first' => "timeout",
             'require "net/http" first' => "net/http" }.freeze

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
CHART = 15 # (chart, n, series, title, nil), through either table

# floor names the floors' loop: NxBenchNoop.floor, the direct reads, unless
# it says protected_floor, the reads through the interpreter under
# rb_protect. server marks the rows run in every setting; needs, a library
# the row's values need.
Row = Struct.new(:name, :floor_name, :op, :floor_op, :make, :units, :unit, :n, :target, :floor, :server, :needs,
                 keyword_init: true)

# A chart's title whose to_s is a Ruby method.
class Titled
  def to_s
    "title"
  end
end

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

# The server rows or the others, each with its index in rows.
def rows_of(server)
  rows.each_with_index.select { |row, _| (row.server == true) == server }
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
  by_to_s = "rb_protect + to_s, copy up to NUL, free"
  server = lambda do |name, floor_name, op, make, n, units: 1, unit: "call", needs: nil|
    Row.new(name: name, floor_name: floor_name, op: op, floor_op: op, make: make, units: units, unit: unit, n: n,
            target: 1.5, floor: :protected_floor, server: true, needs: needs)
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
            units: 1, unit: "call", n: 2000, target: 1.08),
    server.call("toText + freeText, :title", by_to_s, TO_TEXT, -> { :title }, 20_000),
    server.call("toText + freeText, 12345", by_to_s, TO_TEXT, -> { 12_345 }, 20_000),
    server.call("toText + freeText, to_s in Ruby", by_to_s, TO_TEXT, -> { Titled.new }, 20_000),
    server.call("toTextArray, 100 Symbols", "rb_protect + to_s, copy up to NUL, per element", TO_TEXT_ARRAY,
                -> { Array.new(100) { |i| :"item#{i}" } }, 1000, units: 100, unit: "element"),
    server.call("callMethod, a chart: 10 Floats and a Symbol title",
                "C method calling the entry, ideal loop, rb_protect + to_s", :chart,
                -> { [Array.new(10) { |i| (i * 0.25) + 0.1 }, :title] }, 20_000),
    # Last, since it loads bigdecimal: every row before it is counted with
    # no more loaded than its setting.
    server.call('toDouble, BigDecimal("1.25")', "rb_protect + rb_num2dbl", TO_DOUBLE, -> { BigDecimal("1.25") },
                10_000, needs: "bigdecimal")
  ]
end

# Why a row cannot run here, or nil; a row's library is required as it is
# reached, so that no row before it runs with more loaded than its setting.
def unavailable(row)
  return nil unless row.needs

  require row.needs
  nil
rescue LoadError => e
  "#{row.needs} does not load (#{e.message})"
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

def chart_loop(series, title, times)
  i = 0
  while i < times
    RubyNxApi.callMethod(CHART, 1, series, title, nil)
    i += 1
  end
end

def floor_chart_loop(series, title, times)
  i = 0
  while i < times
    NxBenchNoop.call_entry(CHART, 1, series, title, nil)
    i += 1
  end
end

def run_ours(row, value, times)
  case row.op
  when :call then call_loop(times)
  when :chart then chart_loop(*value, times)
  else RubyNxApi.callMethod(row.op, times, value, nil)
  end
end

def run_floor(row, value, times)
  case row.op
  when :call then floor_call_loop(times)
  when :chart then floor_chart_loop(*value, times)
  else NxBenchNoop.public_send(row.floor || :floor, row.floor_op, times, value)
  end
end

# What ours and the floor answer, for the rows that answer what they built
# or read (a chart's call answers a checksum of its series and title).
def answers(row, value)
  if row.op == :chart
    series, title = value
    [RubyNxApi.callMethod(CHART, 1, series, title, nil), NxBenchNoop.call_entry(CHART, 1, series, title, nil)]
  elsif row.op.is_a?(Integer) && row.op >= FROM_DOUBLE
    [run_ours(row, value, 1), run_floor(row, value, 1)]
  end
end

def measure
  require PRELOAD if PRELOAD
  require "rubynxapi23"
  require "nxbench_noop"
  NxBenchNoop.load_entry(File.join(STAGED, "libnolvex.so"))
  abort "bench/instructions.rb: callgrind's counters are not reachable" unless NxBenchNoop.countable?
  rows_of(SERVER).each do |row, k|
    next if unavailable(row)

    value = row.make.call
    ours, floor = answers(row, value)
    abort "#{row.name}: ours and the floor built different values" unless ours == floor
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

# One process under callgrind: its setting, and whether it runs the server
# rows or the others.
Run = Struct.new(:setting, :server, :dir, :pid, :started, :seconds, :status) do
  def name
    server ? "#{setting}, server rows" : setting
  end
end

def now
  Process.clock_gettime(Process::CLOCK_MONOTONIC)
end

def counts(dir)
  Dir.glob(File.join(dir, "callgrind.out*")).each_with_object({}) do |file, found|
    text = File.read(file)
    label = text[/^desc: Trigger: Client Request: (.*)$/, 1]
    total = text[/^(?:summary|totals): (\d+)/, 1]
    found[label] = Integer(total) if label && total
  end
end

# The processes run side by side: each counts its own instructions,
# whatever else runs.
def spawn_runs(dir)
  plan = [[SETTINGS.key(nil), false]] + SETTINGS.keys.map { |setting| [setting, true] }
  plan.select { |_, server| available_rows_of(server).any? }.each_with_index.map do |(setting, server), i|
    out = File.join(dir, i.to_s)
    Dir.mkdir(out)
    flags = ["--measure", *("--require=#{SETTINGS[setting]}" if SETTINGS[setting]), *("--server" if server)]
    pid = Process.spawn("valgrind", "--tool=callgrind", "--quiet", "--dump-instr=no",
                        "--callgrind-out-file=#{out}/callgrind.out", RbConfig.ruby, __FILE__, *flags, STAGED, NOOP_DIR)
    Run.new(setting, server, out, pid, now)
  end
end

def wait_for(runs)
  pending = runs.to_h { |run| [run.pid, run] }
  until pending.empty?
    pid, status = Process.wait2
    finished = pending.delete(pid)
    finished.seconds = now - finished.started
    finished.status = status
  end
  failed = runs.reject { |run| run.status.success? }
  abort "bench/instructions.rb: the run under callgrind failed: #{failed.map(&:name).join('; ')}" if failed.any?
end

def drive
  started = now
  Dir.mktmpdir("rubynxapi23-instructions") do |dir|
    runs = spawn_runs(dir)
    wait_for(runs)
    report(runs, now - started)
  end
end

# What the driver may load: it measures nothing.
def available_rows_of(server)
  rows_of(server).reject { |row, _| unavailable(row) }
end

def per_unit(found, index, side, row)
  low = found.fetch("#{index} #{side} #{row.n}")
  high = found.fetch("#{index} #{side} #{2 * row.n}")
  (high - low).to_f / (row.n * row.units)
end

# The setting's table, from its processes' counts; the names of its rows
# over target.
def report_setting(setting, runs)
  found = runs.map { |run| counts(run.dir) }.reduce({}, :merge)
  puts "#{setting}:"
  puts
  puts "| path | floor | ours | floor's | ratio | target |"
  puts "|---|---|---|---|---|---|"
  missed = []
  runs.flat_map { |run| available_rows_of(run.server) }.each do |row, k|
    ours = per_unit(found, k, :ours, row)
    floor = per_unit(found, k, :floor, row)
    ratio = ours / floor
    missed << "#{row.name} (#{setting})" if ratio > row.target
    puts format("| %s | %s | %.1f /%s | %.1f /%s | %.3f | <= %.2f |", row.name, row.floor_name, ours, row.unit,
                floor, row.unit, ratio, row.target)
  end
  puts
  missed
end

def report(runs, seconds)
  puts "Ruby #{RUBY_VERSION} (#{RUBY_PLATFORM}); instructions per unit, callgrind; ratio = ours / floor"
  puts
  missed = runs.group_by(&:setting).flat_map { |setting, of_setting| report_setting(setting, of_setting) }
  rows.each { |row| (reason = unavailable(row)) && puts("left out: #{row.name}: #{reason}") }
  puts missed.empty? ? "every row within its target" : "over target: #{missed.join('; ')}"
  puts format("took %.0f s; the processes side by side: %s", seconds,
              runs.map { |run| format("%s %.0f s", run.name, run.seconds) }.join("; "))
  exit(missed.empty? ? 0 : 1)
end

MEASURE ? measure : drive
