# frozen_string_literal: true

# Builds the extension and runs the README's test command on every Ruby the
# gem supports: this machine's own, and Debian releases that carry the
# others, each in a chroot made from the mirror this machine's apt uses.
#   ruby test/matrix/matrix.rb [ROW ...]     rows: host bullseye trixie sid aarch64
# Chroots are kept between runs in RUBYNXAPI23_MATRIX_CACHE (default
# ~/.cache/rubynxapi23/matrix). Needs root, mmdebstrap and chroot; a row of
# another architecture also qemu-user-static and arch-test, and registers
# qemu with binfmt_misc for the run if nothing has.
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
# still runs in each, as a newcomer's setup would, and adds its optional
# packages the first time where the release has them: apt's lists are kept
# for it to tell.
SETUP_PACKAGES = File.read(File.join(ROOT, "bin/setup"))[/^packages=\((.*)\)/, 1].split
# Expired Release files are how the mirror serves sid and experimental.
# (mmdebstrap keeps the option in the chroot's apt configuration.)
NO_VALID_UNTIL = 'Acquire::Check-Valid-Until "false"'

# arch: Debian's name for the chroot's processor, if not this machine's.
Row = Struct.new(:name, :suites, :ruby, :extra_packages, :arch, keyword_init: true)
ROWS = [
  Row.new(name: "bullseye", suites: %w[bullseye], ruby: nil, extra_packages: []),
  Row.new(name: "trixie", suites: %w[trixie], ruby: nil, extra_packages: []),
  Row.new(name: "sid", suites: %w[sid experimental], ruby: "ruby3.4", extra_packages: %w[ruby3.4 ruby3.4-dev]),
  # Through qemu-user: the whole test command, about 9 minutes here, fits
  # beside the other rows.
  Row.new(name: "aarch64", suites: %w[bookworm], ruby: nil, extra_packages: [], arch: "arm64")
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

def packages_for(row)
  (SETUP_PACKAGES + row.extra_packages).uniq.sort
end

# A chroot per release, architecture and package list.
def chroot_dir(row)
  key = Digest::SHA256.hexdigest([row.suites, packages_for(row), row.arch].compact.inspect)[0, 12]
  File.join(CACHE, "#{row.name}-#{key}")
end

# Made once, under the chroot's lock.
def chroot_for(row, dir, log)
  packages = packages_for(row)
  return dir if File.exist?(File.join(dir, ".complete"))

  FileUtils.rm_rf(dir)
  FileUtils.mkdir_p(CACHE)
  building = "#{dir}.building"
  FileUtils.rm_rf(building)
  archive = mirror
  run!("mmdebstrap", "--variant=apt", *("--arch=#{row.arch}" if row.arch), "--aptopt=#{NO_VALID_UNTIL}",
       "--skip=cleanup/apt/lists", "--include=#{packages.join(',')}",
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

# Another architecture runs through qemu-user, which the kernel starts for
# its programs once qemu is registered with binfmt_misc. That is the whole
# machine's, like the runs that may use it: what a run sets up is noted in
# /run (which, like the registration, a reboot clears) before it is done,
# each run using it holds a shared lock, and whichever run is last out
# undoes what the note lists, also what a killed run left.
BINFMT = "/proc/sys/fs/binfmt_misc"
QEMU_NAMES = { "arm64" => "aarch64" }.freeze
EMULATION_STATE = "/run/rubynxapi23-matrix"
EMULATION_NOTE = File.join(EMULATION_STATE, "emulation-set-up")

def emulation_lock
  FileUtils.mkdir_p(EMULATION_STATE)
  @emulation_lock ||= File.open(File.join(EMULATION_STATE, "emulation.lock"), File::RDWR | File::CREAT)
end

at_exit do
  next unless Process.uid.zero?

  lock = emulation_lock
  lock.flock(File::LOCK_UN)
  if File.exist?(EMULATION_NOTE) && lock.flock(File::LOCK_EX | File::LOCK_NB)
    File.readlines(EMULATION_NOTE, chomp: true).reverse_each do |step|
      if step == "mount"
        system("umount", BINFMT, err: File::NULL)
      elsif File.exist?(entry = File.join(BINFMT, step))
        File.write(entry, "-1")
      end
    end
    FileUtils.rm_f(EMULATION_NOTE)
  end
  lock.close
end

def emulation_step(step)
  File.open(EMULATION_NOTE, "a") { |note| note.puts(step) }
end

def prepare_emulation(arch)
  name = "qemu-#{QEMU_NAMES.fetch(arch) { abort "matrix: no qemu-user for #{arch}" }}"
  emulation_lock.flock(File::LOCK_EX)
  unless File.exist?(File.join(BINFMT, "register"))
    emulation_step("mount")
    system("mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT, exception: true)
  end
  entry = File.join(BINFMT, name)
  unless File.exist?(entry)
    conf = "/usr/lib/binfmt.d/#{name}.conf"
    abort "matrix: #{conf} is missing: bin/setup --all installs qemu-user-static" unless File.exist?(conf)
    emulation_step(name)
    File.write(File.join(BINFMT, "register"), File.readlines(conf).grep(/\A:/).first.strip)
  end
  state = File.read(entry)
  abort "matrix: #{entry} is disabled" unless state.start_with?("enabled")
  # The F flag opens qemu when it is registered: the chroot need not hold it.
  abort "matrix: #{name} is registered without the F flag" unless state[/^flags: *(\S*)/, 1].to_s.include?("F")

  emulation_lock.flock(File::LOCK_SH)
end

# A run holds its chroot's lock while it uses it: another run on this
# machine then waits for it rather than share its tree, and mounts below a
# chroot nobody holds are left over from a run that was killed.
def chroot_lock(root)
  File.open("#{root}.lock", File::RDWR | File::CREAT)
end

def unmount_stale
  File.readlines("/proc/mounts").map { |line| line.split[1] }.select { |target| target.start_with?("#{CACHE}/") }
      .group_by { |target| File.join(CACHE, target.delete_prefix("#{CACHE}/").split("/").first) }
      .each do |root, targets|
        lock = chroot_lock(root)
        next unless lock.flock(File::LOCK_EX | File::LOCK_NB)

        targets.sort.reverse_each { |target| system("umount", "-l", target) }
      ensure
        lock&.close
      end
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
  # The architecture as the interpreter under test reports it.
  probe = %(puts "matrix-ruby: \#{RUBY_VERSION} \#{RbConfig::CONFIG['host_cpu']}")
  %(bin/setup && #{ruby} -e #{probe.shellescape} && #{rake} test)
end

def summarize(name, log, seconds, passed)
  text = File.read(log, encoding: "binary")
  version, arch = text[/^matrix-ruby: (\S+ \S+)/, 1]&.split || %w[? ?]
  warnings = text.scan(/^[^\s:]+\.(?:c|cc|cpp|h):\d+:\d+: warning:/).size
  runs = text.scan(/^(\d+) runs, \d+ assertions, (\d+) failures, (\d+) errors/)
  native = text.scan(/^\[==========\] (\d+) tests? from/).map { |(n)| Integer(n) }.sum
  failed = runs.sum { |_, failures, errors| Integer(failures) + Integer(errors) } +
           text.scan(/^\[  FAILED  \] (\d+) tests?/).sum { |(n)| Integer(n) }
  { name: name, ruby: version, arch: arch, warnings: warnings, tests: runs.sum { |(n)| Integer(n) } + native,
    failures: failed,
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
  lock = chroot_lock(chroot_dir(row))
  lock.flock(File::LOCK_EX)
  making = clock
  cached = File.exist?(File.join(chroot_dir(row), ".complete"))
  root = chroot_for(row, chroot_dir(row), log)
  made = cached ? nil : clock - making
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
    lock.close
  end
  summarize("#{row.name} (#{row.suites.join('+')})", log, clock - started, ok).merge(made: made)
end

abort "matrix: needs root (chroot and mount)" unless Process.uid.zero?
wanted = ARGV.empty? ? ["host", *ROWS.map(&:name)] : ARGV
FileUtils.mkdir_p([LOGS, CACHE])
unmount_stale
wanted.filter_map { |name| ROWS.find { |r| r.name == name }&.arch }.uniq.each { |arch| prepare_emulation(arch) }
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
    { name: name, ruby: "?", arch: "?", warnings: 0, tests: 0, failures: 0, seconds: 0, ok: false, error: e.message }
  end
end.map(&:value)

puts
puts "| Ruby | architecture | where | build warnings | tests run | failures | time | result |"
puts "|---|---|---|---|---|---|---|---|"
results.each do |r|
  result = r[:ok] ? "pass" : ["FAIL", r[:error]].compact.join(": ")
  puts format("| %s | %s | %s | %d | %d | %d | %d s | %s |", r[:ruby], r[:arch], r[:name], r[:warnings], r[:tests],
              r[:failures], r[:seconds].round, result)
end
results.select { |r| r[:made] }.each do |r|
  puts format("%s: chroot made in %d s, before its time above", r[:name], r[:made])
end
puts format("matrix: %d rows in %d s; logs in %s", results.size, (clock - started).round, LOGS)
exit(results.all? { |r| r[:ok] } ? 0 : 1)
