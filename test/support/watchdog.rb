# frozen_string_literal: true

# A test that hangs (an engine left busy, a lost wake-up) ends here with
# every thread's place, rather than when CI gives up. Each test is watched
# on its own, not the whole suite, whose length grows with the machine's
# slowness. An hour is twenty times what the slowest test (the threads'
# one) took under GC.stress on a fifth of a core: 187 s.
module Watchdog
  SECONDS = Float(ENV.fetch("RUBYNXAPI23_WATCHDOG_SECONDS", "3600"))

  def self.now
    Process.clock_gettime(Process::CLOCK_MONOTONIC)
  end

  @started = now

  class << self
    attr_accessor :started
  end

  def before_setup
    Watchdog.started = Watchdog.now
    super
  end

  THREAD = Thread.new do
    while (left = Watchdog.started + SECONDS - Watchdog.now).positive?
      sleep left
    end
    warn "a test stuck for #{SECONDS} s; threads:"
    Thread.list.each { |thread| warn "#{thread.inspect}\n  #{Array(thread.backtrace).first(12).join("\n  ")}" }
    exit!(2)
  end
end
Minitest::Test.include(Watchdog)
