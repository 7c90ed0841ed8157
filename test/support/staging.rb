# frozen_string_literal: true

require "fileutils"
require "rbconfig"

# Builds of the extension and of the stand-in engines, and copies of them
# staged the way users place them: the engine beside the extension.
module Staging
  ROOT = File.expand_path("../..", __dir__)
  SANITIZED = ENV["RUBYNXAPI23_SANITIZE"] == "1"
  BUILD = File.join(ROOT, SANITIZED ? "tmp/asan" : "tmp")
  EXTENSION = File.join(SANITIZED ? File.join(BUILD, "lib") : File.join(ROOT, "lib"),
                        "rubynxapi23.#{RbConfig::CONFIG['DLEXT']}")

  # Why a test that forks while other threads run skips in the sanitized
  # run, or nil. That runtime (GCC 12's) holds no lock of its allocator
  # across fork: a child forked while another thread is inside malloc
  # waits for that lock forever. Plain Ruby's forks hang there the same
  # way. The everyday run, valgrind and every row of the matrix still fork.
  FORK_UNSAFE = ("the sanitizer's allocator is not fork-safe with threads" if SANITIZED)

  # The environment of a program the tests run that is not ours to check:
  # without the memory checker's preload and options, which every child of
  # the sanitized run inherits, and under which it would report its own
  # leaks.
  UNCHECKED = { "LD_PRELOAD" => nil, "ASAN_OPTIONS" => nil, "LSAN_OPTIONS" => nil, "UBSAN_OPTIONS" => nil }.freeze

  def self.engine(name)
    File.join(BUILD, "engines", name, "libnolvex.so")
  end

  FAILING_MALLOC = File.join(BUILD, "engines", "failing_malloc", "libfailingmalloc.so")
  NO_REACHABLE_WALK = File.join(BUILD, "engines", "no_reachable_walk", "libnoreachablewalk.so")

  # Copies the extension into dir and, unless engine is nil, that engine
  # beside it. Returns dir.
  def self.stage(dir, engine: "stand_in")
    FileUtils.mkdir_p(dir)
    FileUtils.cp(EXTENSION, dir)
    FileUtils.cp(self.engine(engine), dir) if engine
    dir
  end
end
