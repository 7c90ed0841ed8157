# frozen_string_literal: true

# Builds the extension and runs the README's test command on every Ruby the
# gem supports: this machine's own, Debian releases that carry the others,
# each in a chroot made from the mirror this machine's apt uses, one of
# them for another processor under qemu-user, and a Ruby built from source.
#   ruby rakelib/matrix/run.rb [ROW ...]
#   rows: host bullseye trixie sid ruby2.6 ruby4.0 aarch64 (the default), aarch64-full
# Chroots and built Rubies are kept between runs in RUBYNXAPI23_MATRIX_CACHE
# (default ~/.cache/rubynxapi23/matrix), their logs in RUBYNXAPI23_MATRIX_LOGS
# (default tmp/matrix). At most MATRIX_JOBS rows (default: the processors
# this run may use) run at once. MATRIX_TASKS (rake tasks, blank between)
# stands for the whole test command in rows that name no tasks of their
# own. Needs root, mmdebstrap and chroot; a row of another architecture
# also qemu-user-static and arch-test, and registers qemu with binfmt_misc
# for the run if nothing has.
# Everything the rows' threads use is loaded here, before they start.
# Digest's classes above all: Digest loads each on first use, and another
# thread can meet the class before its C part has set it up ("Digest::Base
# cannot be directly inherited in Ruby").
require "digest/sha2"
require "etc"
require "fileutils"
require "open3"
require "rbconfig"
require "shellwords"

ROOT = File.expand_path("../..", __dir__)
CACHE = ENV.fetch("RUBYNXAPI23_MATRIX_CACHE") { File.join(Dir.home, ".cache", "rubynxapi23", "matrix") }
LOGS = ENV.fetch("RUBYNXAPI23_MATRIX_LOGS") { File.join(ROOT, "tmp", "matrix") }

def run!(*command, log:, **options)
  File.open(log, "a") do |out|
    out.puts "$ #{command.shelljoin}"
    out.flush
    ok = system(*command, out: out, err: out, **options)
    abort "matrix: #{command.first(3).join(' ')} ... failed, see #{log}" unless ok
  end
end

require_relative "chroots"
require_relative "emulation"
require_relative "built_ruby"

# What bin/setup installs, so that a cached chroot needs nothing more; it
# still runs in each, as a newcomer's setup would, and adds its optional
# packages the first time where the release has them: apt's lists are kept
# for it to tell.
SETUP_PACKAGES = File.read(File.join(ROOT, "bin/setup"))[/^packages=\((.*)\)/, 1].split
# What the native tests and the Ruby suite need, and no more: the emulated
# row's chroot holds only these, for every package costs minutes to unpack
# under emulation. bin/setup does not run there (it would add the rest).
SUITE_PACKAGES = %w[ruby-dev rake rake-compiler ruby-minitest g++ make libgtest-dev].freeze
EVERYDAY = %w[test:native test:processor].freeze

# kind: host (this machine's Ruby), built (one built from source, run
# here), chroot. arch: Debian's name for the chroot's processor, if not
# this machine's. chroot: whose chroot the row shares. tasks: the rake
# tasks run (the whole test command if none). version: a built row's Ruby,
# which picks its source tarball.
Row = Struct.new(:name, :kind, :suites, :ruby, :packages, :arch, :chroot, :tasks, :version, keyword_init: true) do
  def setup?
    packages.nil?
  end

  def packages_wanted(extra = [])
    (packages || (SETUP_PACKAGES + extra)).uniq.sort
  end
end
ROWS = [
  Row.new(name: "host", kind: :host),
  Row.new(name: "bullseye", kind: :chroot, suites: %w[bullseye]),
  Row.new(name: "trixie", kind: :chroot, suites: %w[trixie]),
  Row.new(name: "sid", kind: :chroot, suites: %w[sid experimental], ruby: "ruby3.4",
          packages: nil),
  # macOS's system Ruby from 10.15 on, which no Debian release carries.
  Row.new(name: "ruby2.6", kind: :built, version: "2.6"),
  Row.new(name: "ruby4.0", kind: :built, version: "4.0"),
  # Through qemu-user, ten times slower than the host: the native tests and
  # the tests of what the processor can change here, the whole test command
  # on request (rake test:matrix:emulated).
  Row.new(name: "aarch64", kind: :chroot, suites: %w[bookworm], arch: "arm64", packages: SUITE_PACKAGES,
          tasks: EVERYDAY),
  Row.new(name: "aarch64-full", kind: :chroot, suites: %w[bookworm], arch: "arm64", packages: SUITE_PACKAGES,
          chroot: "aarch64")
].freeze
EXTRA_PACKAGES = { "sid" => %w[ruby3.4 ruby3.4-dev] }.freeze
DEFAULT_ROWS = %w[host bullseye trixie sid ruby2.6 ruby4.0 aarch64].freeze
# The longest first, so that the last to end is not one started late.
START_ORDER = %w[aarch64-full aarch64 ruby4.0 ruby2.6 host sid trixie bullseye].freeze

def clock
  Process.clock_gettime(Process::CLOCK_MONOTONIC)
end

def packages_for(row)
  row.packages_wanted(EXTRA_PACKAGES.fetch(row.name, []))
end

# The tree as git knows it (tracked files and new ones it does not ignore),
# without anything built.
def export_tree(target)
  FileUtils.rm_rf(target)
  FileUtils.mkdir_p(target)
  files, status = Open3.capture2("git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard")
  abort "matrix: git ls-files failed" unless status.success?
  files.split("\0").each do |file|
    next unless File.file?(File.join(ROOT, file))

    FileUtils.mkdir_p(File.join(target, File.dirname(file)))
    FileUtils.cp(File.join(ROOT, file), File.join(target, file), preserve: true)
  end
end

# The rake tasks a row runs: its own, else MATRIX_TASKS, else the whole
# test command.
def row_tasks(row)
  row.tasks || ENV.fetch("MATRIX_TASKS", "").split.then { |tasks| tasks.empty? ? nil : tasks }
end

def test_command(row, ruby = row.ruby || "ruby")
  rake = ruby == "ruby" ? "rake" : "#{ruby} -S rake"
  # The architecture as the interpreter under test reports it.
  probe = %(puts "matrix-ruby: \#{RUBY_VERSION} \#{RbConfig::CONFIG['host_cpu']}")
  [*("bin/setup" if row.setup?), "#{ruby} -e #{probe.shellescape}", [rake, *row_tasks(row)].join(" ")].join(" && ")
end

def summarize(row, where, log, seconds, passed)
  text = File.read(log, encoding: "binary")
  version, arch = text[/^matrix-ruby: (\S+ \S+)/, 1]&.split || %w[? ?]
  # Ruby's warnings count where they are the tree's; those of installed
  # libraries (Debian's gems, the built Ruby's) are shown, not counted.
  others, ours = text.scan(/^\S+\.rb:\d+: warning:.*$/).partition { |line| line.start_with?("/usr/", "#{CACHE}/") }
  warnings = text.scan(/^[^\s:]+\.(?:c|cc|cpp|h):\d+:\d+: warning:/).size + ours.size
  runs = text.scan(/^(\d+) runs, \d+ assertions, (\d+) failures, (\d+) errors/)
  native = text.scan(/^\[==========\] (\d+) tests? from/).map { |(n)| Integer(n) }.sum
  failed = runs.sum { |_, failures, errors| Integer(failures) + Integer(errors) } +
           text.scan(/^\[  FAILED  \] (\d+) tests?/).sum { |(n)| Integer(n) }
  { name: row.name, where: where, ruby: version, arch: arch, warnings: warnings, others: others.uniq, ours: ours.uniq,
    tests: runs.sum { |(n)| Integer(n) } + native, failures: failed, seconds: seconds, log: log,
    ok: passed && failed.zero? && warnings.zero? && !runs.empty? }
end

# This machine's Ruby, or one built from source, on a copy of the tree.
def run_here(row, log)
  ruby = "ruby"
  made = nil
  env = { "CI" => "true", "RUBYNXAPI23_MATRIX_ROW" => row.name }
  where = File.exist?("/etc/debian_version") ? "Debian #{File.read('/etc/debian_version').strip}" : RUBY_PLATFORM
  if row.kind == :built
    tarball = BuiltRuby.tarball(row.version)
    return { name: row.name, where: "built from source", skipped: BuiltRuby.how(row.version) } unless tarball

    prefix = BuiltRuby.dir(tarball)
    where = "#{File.basename(prefix)}, built on #{where}"
    # Built under its lock: another run waits for the build, then uses it.
    lock = Chroots.lock(prefix)
    lock.flock(File::LOCK_EX)
    making = clock
    made = File.exist?(File.join(prefix, ".complete")) ? nil : "Ruby"
    ruby = BuiltRuby.make(tarball, prefix, log)
    made &&= clock - making
    lock.flock(File::LOCK_SH)
    env["PATH"] = "#{File.dirname(ruby)}:#{ENV.fetch('PATH')}"
  end
  work = File.join(LOGS, "#{row.name}-tree")
  export_tree(work)
  started = clock
  ok = File.open(log, "a") do |out|
    system(env, "bash", "-c", test_command(row, ruby), chdir: work, out: out, err: out, in: File::NULL)
  end
  summarize(row, where, log, clock - started, ok).merge(made: made, making: "Ruby")
ensure
  lock&.close
end

def run_chroot(row, log)
  packages = packages_for(row)
  root = Chroots.dir(row, packages)
  lock = Chroots.lock(root)
  lock.flock(File::LOCK_EX)
  making = clock
  cached = File.exist?(File.join(root, ".complete"))
  Chroots.make(row, root, packages, log)
  made = cached ? nil : clock - making
  work = File.join(root, "work")
  export_tree(work)
  FileUtils.cp("/etc/resolv.conf", File.join(root, "etc/resolv.conf")) if File.exist?("/etc/resolv.conf")
  started = clock
  mounted = []
  ok = begin
    Chroots.mount(mounted, "-t", "proc", "proc", File.join(root, "proc"))
    # A bind of /dev without its submounts: nothing below it is needed, and
    # undoing it can then never reach the host's own.
    Chroots.mount(mounted, "--bind", "/dev", File.join(root, "dev"))
    File.open(log, "a") do |out|
      system("chroot", root, "/usr/bin/env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
             "HOME=/root", "LANG=C.UTF-8", "CI=true", "RUBYNXAPI23_MATRIX_ROW=#{row.name}",
             *("RUBYNXAPI23_MATRIX_EMULATED=1" if row.arch),
             "bash", "-c", "cd /work && #{test_command(row)}",
             out: out, err: out, in: File::NULL)
    end
  ensure
    Chroots.unmount(mounted)
    lock.close
  end
  where = "#{row.suites.join('+')}#{", rake #{row_tasks(row).join(' ')}" if row_tasks(row)}"
  summarize(row, where, log, clock - started, ok).merge(made: made, making: "chroot")
end

def run_row(row, log)
  row.kind == :chroot ? run_chroot(row, log) : run_here(row, log)
rescue SystemExit, StandardError => e
  { name: row.name, where: row.kind.to_s, ok: false, error: e.message, log: log }
end

abort "matrix: needs root (chroot and mount)" unless Process.uid.zero?
wanted = ARGV.empty? ? DEFAULT_ROWS : ARGV
rows = wanted.map { |name| ROWS.find { |r| r.name == name } || abort("matrix: no row #{name}") }
# A tarball of a Ruby no row builds would be left unused unseen.
if rows.any? { |row| row.kind == :built }
  BuiltRuby.tarballs.each do |tarball|
    next if ROWS.any? { |row| row.version && row.version == BuiltRuby.version_of(tarball) }

    abort "matrix: #{tarball} (#{BuiltRuby::VARIABLE}): no row builds its Ruby; the rows built from source are " \
          "#{ROWS.select(&:version).map(&:name).join(', ')}, named ruby-VERSION.tar.*"
  end
end
jobs = Integer(ENV.fetch("MATRIX_JOBS", "").then { |v| v.empty? ? Etc.nprocessors.to_s : v })
abort "matrix: MATRIX_JOBS must be 1 or more" unless jobs.positive?
FileUtils.mkdir_p([LOGS, CACHE])
at_exit { Chroots.unmount_all }
Chroots.unmount_stale
arches = rows.map(&:arch).compact.uniq
at_exit { Emulation.release } unless arches.empty?
arches.each { |arch| Emulation.prepare(arch) }
started = clock
puts "matrix: #{rows.size} rows, #{[jobs, rows.size].min} at a time; logs in #{LOGS}"
# The rows are independent, and each is mostly one interpreter at work:
# as many run at once as there are processors for them.
slots = SizedQueue.new(jobs)
threads = rows.sort_by { |row| START_ORDER.index(row.name) || START_ORDER.size }.to_h do |row|
  log = File.join(LOGS, "#{row.name}.log")
  File.write(log, "")
  thread = Thread.new do
    slots.push(row)
    row_started = clock
    result = run_row(row, log)
    verdict = if result[:skipped]
                "skipped"
              elsif result[:ok]
                "passed"
              else
                "FAILED, see #{log}"
              end
    puts format("matrix: %s %s after %d s", row.name, verdict, clock - row_started)
    result
  ensure
    slots.pop
  end
  [row.name, thread]
end
results = wanted.map { |name| threads.fetch(name).value }

puts
puts "| Ruby | architecture | where | build and Ruby warnings | tests run | failures | time | result |"
puts "|---|---|---|---|---|---|---|---|"
results.each do |r|
  result = if r[:skipped]
             "skipped: #{r[:skipped]}"
           elsif r[:ok]
             "pass"
           else
             ["FAIL", r[:error]].compact.join(": ")
           end
  puts format("| %s | %s | %s (%s) | %d | %d | %d | %d s | %s |", r.fetch(:ruby, "?"), r.fetch(:arch, "?"), r[:name],
              r[:where], r.fetch(:warnings, 0), r.fetch(:tests, 0), r.fetch(:failures, 0), r.fetch(:seconds, 0).round,
              result)
end
results.select { |r| r[:made] }.each do |r|
  puts format("%s: its %s made in %d s, before its time above", r[:name], r[:making], r[:made])
end
results.each do |r|
  r.fetch(:others, []).each { |line| puts "#{r[:name]}: not counted, an installed library's: #{line}" }
end
# A failed row's log, where the run's output says, with its last lines here.
results.reject { |r| r[:ok] || r[:skipped] }.each do |r|
  puts "\n#{r[:name]} failed; its log is #{r[:log]}"
  r.fetch(:ours, []).each { |line| puts "  warning counted: #{line}" }
  puts "  its last lines:"
  puts File.readlines(r[:log]).last(25).map { |line| "  #{line}" }.join
end
puts format("matrix: %d rows in %d s; logs in %s", results.size, (clock - started).round, LOGS)
exit(results.all? { |r| r[:ok] || r[:skipped] } ? 0 : 1)
