# frozen_string_literal: true

# Debian chroots made with mmdebstrap from the mirror this machine's apt
# uses, kept in the cache between runs, and the mounts a run makes in them.
module Chroots
  # Expired Release files are how the mirror serves sid and experimental.
  # (mmdebstrap keeps the option in the chroot's apt configuration.)
  NO_VALID_UNTIL = 'Acquire::Check-Valid-Until "false"'

  module_function

  # The Debian archive that apt here is set up with: read at run time, from
  # either source format.
  def mirror
    sources = Dir["/etc/apt/sources.list.d/*.sources"].flat_map do |file|
      File.read(file).split(/\n\s*\n/)
          .select { |stanza| stanza =~ /^Types:.*\bdeb\b/ && stanza =~ /^Suites:.*\b\w+\b/ }
          .map { |stanza| stanza[/^URIs:\s*(\S+)/, 1] }
    end
    list = Dir["/etc/apt/sources.list", "/etc/apt/sources.list.d/*.list"].flat_map do |file|
      File.readlines(file).grep(/^deb\s/).map { |line| line.split.find { |word| word =~ %r{\A\w+://} } }
    end
    found = (sources + list).compact.reject { |uri| uri.include?("security") }.find { |uri| uri.include?("debian") }
    abort "matrix: no Debian mirror in this machine's apt sources" unless found
    found
  end

  # A chroot per release, architecture and package list.
  def dir(row, packages)
    key = Digest::SHA256.hexdigest([row.suites, packages, row.arch].compact.inspect)[0, 12]
    File.join(CACHE, "#{row.chroot || row.name}-#{key}")
  end

  # Made once, under the chroot's lock.
  def make(row, dir, packages, log)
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

  # A run holds a cached tree's lock while it uses or makes it: another run
  # on this machine then waits for it rather than share the tree, and mounts
  # below a chroot nobody holds are left over from a run that was killed.
  def lock(root)
    File.open("#{root}.lock", File::RDWR | File::CREAT)
  end

  def unmount_stale
    File.readlines("/proc/mounts").map { |line| line.split[1] }.select { |target| target.start_with?("#{CACHE}/") }
        .group_by { |target| File.join(CACHE, target.delete_prefix("#{CACHE}/").split("/").first) }
        .each do |root, targets|
          held = lock(root)
          next unless held.flock(File::LOCK_EX | File::LOCK_NB)

          targets.sort.reverse_each { |target| system("umount", "-l", target) }
        ensure
          held&.close
        end
  end

  # Every mount made, so that each is undone however the run ends.
  MOUNTS = [] # rubocop:disable Style/MutableConstant -- it is the list of what to undo
  MOUNTS_LOCK = Mutex.new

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

  def unmount_all
    MOUNTS_LOCK.synchronize { MOUNTS.reverse_each { |target| system("umount", "-l", target, err: File::NULL) } }
  end
end
