# frozen_string_literal: true

# Another architecture runs through qemu-user, which the kernel starts for
# its programs once qemu is registered with binfmt_misc. That is the whole
# machine's, like the runs that may use it: what a run sets up is noted in
# /run (which, like the registration, a reboot clears) before it is done,
# each run using it holds a shared lock, and whichever run is last out
# undoes what the note lists, also what a killed run left.
module Emulation
  BINFMT = "/proc/sys/fs/binfmt_misc"
  QEMU_NAMES = { "arm64" => "aarch64" }.freeze
  STATE = "/run/rubynxapi23-matrix"
  NOTE = File.join(STATE, "emulation-set-up")

  module_function

  # Held shared by every run that uses the emulation, for the whole run.
  def lock
    @lock ||= open_lock("emulation.lock")
  end

  # Held alone, briefly, by whoever registers or undoes the registration.
  def setup_lock
    @setup_lock ||= open_lock("emulation-setup.lock")
  end

  def open_lock(name)
    FileUtils.mkdir_p(STATE)
    File.open(File.join(STATE, name), File::RDWR | File::CREAT)
  end

  def qemu_name(arch)
    "qemu-#{QEMU_NAMES.fetch(arch) { abort "matrix: no qemu-user for #{arch}" }}"
  end

  # The use is shared from the start: where qemu is already registered (by
  # the system or by another run) a run uses it beside any other. Only
  # setting up and undoing take the setup lock, each for a moment, so that
  # no run undoes the registration another is about to use.
  def prepare(arch)
    name = qemu_name(arch)
    setup_lock.flock(File::LOCK_EX)
    lock.flock(File::LOCK_SH)
    register(name) unless registered?(name)
    check(name)
  ensure
    setup_lock.flock(File::LOCK_UN)
  end

  def registered?(name)
    File.exist?(File.join(BINFMT, name))
  end

  def register(name)
    unless File.exist?(File.join(BINFMT, "register"))
      step("mount")
      system("mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT, exception: true)
    end
    return if registered?(name)

    conf = "/usr/lib/binfmt.d/#{name}.conf"
    abort "matrix: #{conf} is missing: bin/setup --all installs qemu-user-static" unless File.exist?(conf)
    step(name)
    File.write(File.join(BINFMT, "register"), File.readlines(conf).grep(/\A:/).first.strip)
  end

  def check(name)
    entry = File.join(BINFMT, name)
    state = File.read(entry)
    abort "matrix: #{entry} is disabled" unless state.start_with?("enabled")
    # The F flag opens qemu when it is registered: the chroot need not hold it.
    abort "matrix: #{name} is registered without the F flag" unless state[/^flags: *(\S*)/, 1].to_s.include?("F")
  end

  def step(step)
    File.open(NOTE, "a") { |note| note.puts(step) }
  end

  # The last run out (the only one that then gets the use lock alone)
  # undoes what the note lists.
  def release
    setup_lock.flock(File::LOCK_EX)
    lock.flock(File::LOCK_UN)
    if File.exist?(NOTE) && lock.flock(File::LOCK_EX | File::LOCK_NB)
      File.readlines(NOTE, chomp: true).reverse_each do |step|
        if step == "mount"
          system("umount", BINFMT, err: File::NULL)
        elsif File.exist?(entry = File.join(BINFMT, step))
          File.write(entry, "-1")
        end
      end
      FileUtils.rm_f(NOTE)
    end
    lock.close
    setup_lock.close
  end
end
