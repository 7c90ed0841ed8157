# frozen_string_literal: true

# Minitest and its runner only: no test here uses its mocks or specs, and
# Debian's minitest 5.17 mock warns under Ruby 4.0's -w.
require "minitest"
Minitest.autorun
require "fileutils"
require "open3"
require "rbconfig"
require "tmpdir"

# What every test leans on: where the builds are, a watch on each test, and
# waits for events. The rest (test/support/) is required by the tests that
# use it, and only those that call the engine in this process load the
# extension (support/engine): the doctor's, the gem's and the matrix's
# tests judge files and other processes, and run the same with nothing of
# it loaded.
require_relative "support/staging"
require_relative "support/watchdog"
require_relative "support/waiting"
