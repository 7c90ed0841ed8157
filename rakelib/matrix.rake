# frozen_string_literal: true

# The test command on every supported Ruby, as root: this machine's, Debian
# chroots (one for aarch64 under qemu-user) and a Ruby built from source.
# The machinery is in rakelib/matrix/.
MATRIX = File.join(__dir__, "matrix", "run.rb")

desc "Run the README's test command on every supported Ruby: this machine's, Debian chroots, Ruby 2.6 and 4.0 " \
     "from source (RUBYNXAPI23_RUBY_TARBALL) and aarch64's everyday pass (MATRIX_ROWS, MATRIX_JOBS)"
task "test:matrix" do
  sh RbConfig.ruby, MATRIX, *ENV.fetch("MATRIX_ROWS", "").split
end

desc "Run the whole test command, GC stress and compaction passes included, on aarch64 under qemu-user (long)"
task "test:matrix:emulated" do
  sh RbConfig.ruby, MATRIX, "aarch64-full"
end
