# frozen_string_literal: true

# A bench-only extension: never packaged, built by rake bench.
require "mkmf"
$CFLAGS << " -fvisibility=hidden"
create_makefile("nxbench_noop")
