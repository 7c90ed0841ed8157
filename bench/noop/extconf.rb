# frozen_string_literal: true

# A bench-only extension: never packaged, built by rake bench.
require "mkmf"
# The call row's floor reaches the engine's entry itself; glibc before 2.34
# keeps dlopen in libdl.
have_library("dl")
$CFLAGS << " -fvisibility=hidden"
create_makefile("nxbench_noop")
