# frozen_string_literal: true

# Builds the extension and runs the README's test command on every Ruby the
# gem supports: this machine's own, and Debian releases that carry the
# others, each in a chroot made from the mirror this machine's apt uses.
#   ruby test/matrix/matrix.rb [ROW ...]     rows: host bullseye trixie sid
# Chroots are kept between runs in RUBYNXAPI23_MATRIX_CACHE (default
# ~/.cache/rubynxapi23/matrix). Needs root, mmdebstrap and chroot.
require "digest"
require "etc"
require "fileutils"
require "open3"
require "rbconfig"
require "shellwords"

ROOT = File.expand_path("../..", __dir__)
CACHE = ENV.fetch("RUBYNXAPI23_MATRIX_CACHE") { File.join(Dir.home, ".cache", "rubynxapi23", "matrix") }
LOGS = File.join(ROOT, "tmp", "matrix")
# What bin/setup installs, so that a cached chroot needs nothing more; it
# still runs in each, as a newcomer's setup would.
SETUP_PACKAGES = File.read(File.join(ROOT, "bin/setup"))[/^packages=\((.*)\)/, 1].split
# Expired Release files are how the mirror serves sid and experimental.
# (mmdebstrap keeps the option in the chroot's apt configuration.)
NO_VALID_UNTIL = 'Acquire::Check-Valid-Until "false"'

Row = Struct.new(:name, :suites, :ruby, :extra_packages, keyword_init: true)
ROWS = [
  Row.new(name: "bullseye", suites: %w[bullseye], ruby: nil, extra_packages: []),
  Row.new(name: "trixie", suites: %w[trixie], ruby: nil, extra_packages: []),
  Row.new(name: "sid", suites: %w[sid experimental], ruby: "ruby3.4", extra_packages: %w[ruby3.4 ruby3.4-dev])
].freeze

def clock
  Process.clock_gettime(Process::CLOCK_MONOTONIC)
end

# The Debian archive that apt here is set up with: read at run time, from
# either source format.
def mirror
  sources = Dir["/etc/apt/sources.list.d/*.sources"].flat_map do |file|
    File.read(file).split(/\n\s*\n/).select { |stanza| stanza =~ /^Types:.*\bdeb\b/ && stanza =~ /^Suites:.*\b\w+\b/ }
        .map { |stanza| stanza[/^URIs:\s*(\S+)/, 1] }
  end
  list = Dir["/etc/apt/sources.list", "/etc/apt/sources.list.d/*.list"].flat_map do |file|
    File.readlines(file).grep(/^deb\s/).map { |line| line.split.find { |word| word =~ %r{\A\w+://} } }
  end
  found = (sources + list).compact.reject { |uri| uri.include?("security") }.find { |uri| uri.include?("debian") }
  abort "matrix: no Debian mirror in this machine's apt sources" unless found
  found
end

def run!(*command, log:, **options)
  File.open(log, "a") do |out|
    out.puts "$ #{command.shelljoin}"
    out.flush
    ok = system(*command, out: out, err: out, **options)
    abort "matrix: #{command.first(3).join(' ')} ... failed, see #{log}" unless ok
  end
end

# A chroot per release and package list, made once.
def chroot_for(row, log)
  packages = (SETUP_PACKAGES + row.extra_packages).uniq.sort
  key = Digest::SHA256.hexdigest([row.suites, packages].inspect)[0, 12]
  dir = File.join(CACHE, "#{row.name}-#{key}")
  return dir if File.exist?(File.join(dir, ".complete"))

  FileUtils.rm_rf(dir)
  FileUtils.mkdir_p(CACHE)
  building = "#{dir}.building"
  FileUtils.rm_rf(building)
  archive = mirror
  run!("mmdebstrap", "--variant=apt", "--aptopt=#{NO_VALID_UNTIL}", "--include=#{packages.join(',')}",
       row.suites.first, building, *row.suites.map { |suite| "deb #{archive} #{suite} main" }, log: log)
  FileUtils.touch(File.join(building, ".complete"))
  File.rename(building, dir)
  dir
end

# Every mount made, so that each is undone however the run ends.
MOUNTS = [] # rubocop:disable Style/MutableConstant -- it is the list of what to undo
MOUNTS_LOCK = Mutex.new
at_exit { MOUNTS_LOCK.synchronize { MOUNTS.reverse_each { |target| system("umount", "-l", target, err: File::NULL) } } }

def mount(mounted, *args, target)
  FileUtils.mkdir_p(target)
  MOUNTS_LOCK.synchronize do
    system("mount", *args, target, exception: true)
    MOUNTS << target
  end
  mounted << target
end

def unmount(mounted)
  MOUNTS_LOCK.synchronize do
    mounted.reverse_each do |target|
      system("umount", "-l", target, err: File::NULL)
      MOUNTS.delete(target)
    end
  end
  mounted.clear
end

# A run killed earlier may have left its mounts behind.
def unmount_stale
  File.readlines("/proc/mounts").map { |line| line.split[1] }.select { |target| target.start_with?(CACHE) }
      .sort.reverse_each { |target| system("umount", "-l", target) }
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

def test_command(ruby)
  ruby ||= "ruby"
  rake = ruby == "ruby" ? "rake" : "#{ruby} -S rake"
  %(bin/setup && #{ruby} -e 'puts "matrix-ruby: \#{RUBY_VERSION}"' && #{rake} test)
end

def summarize(name, log, seconds, passed)
  text = File.read(log, encoding: "binary")
  version = text[/^matrix-ruby: (\S+)/, 1] || "?"
  warnings = text.scan(/^[^\s:]+\.(?:c|cc|cpp|h):\d+:\d+: warning:/).size
  runs = text.scan(/^(\d+) runs, \d+ assertions, (\d+) failures, (\d+) errors/)
  native = text.scan(/^\[==========\] (\d+) tests? from/).map { |(n)| Integer(n) }.sum
  failed = runs.sum { |_, failures, errors| Integer(failures) + Integer(errors) } +
           text.scan(/^\[  FAILED  \] (\d+) tests?/).sum { |(n)| Integer(n) }
  { name: name, ruby: version, warnings: warnings, tests: runs.sum { |(n)| Integer(n) } + native, failures: failed,
    seconds: seconds, ok: passed && failed.zero? && warnings.zero? && !runs.empty? }
end

def run_host(log)
  work = File.join(LOGS, "host-tree")
  export_tree(work)
  started = clock
  ok = File.open(log, "a") do |out|
    system({ "CI" => "true" }, "bash", "-c", test_command(nil), chdir: work, out: out, err: out, in: File::NULL)
  end
  release = File.exist?("/etc/debian_version") ? "Debian #{File.read('/etc/debian_version').strip}" : RUBY_PLATFORM
  summarize("host (#{release})", log, clock - started, ok)
end

def run_chroot(row, log)
  root = chroot_for(row, log)
  work = File.join(root, "work")
  export_tree(work)
  FileUtils.cp("/etc/resolv.conf", File.join(root, "etc/resolv.conf")) if File.exist?("/etc/resolv.conf")
  started = clock
  mounted = []
  ok = begin
    mount(mounted, "-t", "proc", "proc", File.join(root, "proc"))
    # A bind of /dev without its submounts: nothing below it is needed, and
    # undoing it can then never reach the host's own.
    mount(mounted, "--bind", "/dev", File.join(root, "dev"))
    File.open(log, "a") do |out|
      system("chroot", root, "/usr/bin/env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
             "HOME=/root", "LANG=C.UTF-8", "CI=true", "bash", "-c", "cd /work && #{test_command(row.ruby)}",
             out: out, err: out, in: File::NULL)
    end
  ensure
    unmount(mounted)
  end
  summarize("#{row.name} (#{row.suites.join('+')})", log, clock - started, ok)
end

abort "matrix: needs root (chroot and mount)" unless Process.uid.zero?
wanted = ARGV.empty? ? ["host", *ROWS.map(&:name)] : ARGV
FileUtils.mkdir_p(LOGS)
unmount_stale
started = clock
# The rows are independent, and each is mostly one interpreter at work.
results = wanted.map do |name|
  log = File.join(LOGS, "#{name}.log")
  File.write(log, "")
  row = ROWS.find { |r| r.name == name }
  abort "matrix: no row #{name}" unless row || name == "host"
  Thread.new do
    row ? run_chroot(row, log) : run_host(log)
  rescue SystemExit, StandardError => e
    { name: name, ruby: "?", warnings: 0, tests: 0, failures: 0, seconds: 0, ok: false, error: e.message }
  end
end.map(&:value)

puts
puts "| Ruby | where | build warnings | tests run | failures | time | result |"
puts "|---|---|---|---|---|---|---|"
results.each do |r|
  puts format("| %s | %s | %d | %d | %d | %d s | %s |", r[:ruby], r[:name], r[:warnings], r[:tests], r[:failures],
              r[:seconds].round, if r[:ok]
                                   "pass"
                                 else
                                   "FAIL#{r[:error] ? " (#{r[:error]})" : ''}"
                                 end)
end
puts format("matrix: %d rows in %d s; logs in %s", results.size, (clock - started).round, LOGS)
exit(results.all? { |r| r[:ok] } ? 0 : 1)
