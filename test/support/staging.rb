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
