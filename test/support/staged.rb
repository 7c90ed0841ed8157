# frozen_string_literal: true

require "tmpdir"
require_relative "staging"

# The extension staged beside the stand-in engine, once per process: where
# this process loads it from, if it does, and what the interpreters the
# tests start find on their load path.
STAGED = Staging.stage(Dir.mktmpdir("rubynxapi23-test"))
Minitest.after_run { FileUtils.rm_rf(STAGED) }
