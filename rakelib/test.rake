# frozen_string_literal: true

# The test command: the native tests of the Ruby-free rules, the Ruby suite,
# then the conversions and the call's life under GC stress and under compaction.

# The Ruby-free rules (paths, messages, rounding, snapping, texts) tested
# directly, including cases no Ruby program can stage.
NATIVE_TEST = "#{BUILD}/native/native_tests"
NATIVE_SOURCES = FileList["test/native/*_test.cpp", "ext/rubynxapi23/rules/*.cpp"]
file NATIVE_TEST => NATIVE_SOURCES + FileList["ext/rubynxapi23/rules/*.h"] do
  mkdir_p File.dirname(NATIVE_TEST)
  sh ENV.fetch("CXX", "c++"), "-std=c++17", "-Wall", "-Wextra", "-O1", "-Iext/rubynxapi23",
     *(SANITIZE ? %w[-g -fsanitize=address,undefined] : []), "-o", NATIVE_TEST,
     *NATIVE_SOURCES, "-lgtest", "-lgtest_main", "-pthread"
end

ALL_TESTS = FileList["test/**/*_test.rb"]
# What the processor can change: the API, the calls, the conversions, the
# loader and the lock (not the doctor, the packaging or the servers, whose
# Ruby is the same on any processor). The emulated row runs these.
PROCESSOR_TESTS = FileList["test/{api,architecture,call,convert,engine,lock}/*_test.rb"]
# Where a Ruby value could be held unguarded: the conversions and the call's life around them.
GC_TESTS = %w[
  test/convert/allocation_failure_test.rb test/convert/array_conversion_test.rb
  test/convert/fast_path_identity_test.rb test/convert/gc_mode_test.rb test/convert/kept_answers_test.rb
  test/convert/property_test.rb test/convert/scalar_conversion_test.rb test/convert/to_ruby_conversion_test.rb
  test/call/control_flow_test.rb test/call/fiber_test.rb test/call/interrupt_test.rb test/call/threads_test.rb
].freeze

namespace :test do
  desc "Build what the suite loads: the extension, the engines and the doctor's fixtures"
  task prepare: %i[compile engines demo:engine doctor:fixtures]

  desc "Run the native tests of the Ruby-free rules"
  task native: NATIVE_TEST do
    sh NATIVE_TEST
  end

  desc "Run the Ruby test suite"
  task ruby: :prepare do
    run_suite(ALL_TESTS)
  end

  desc "Run the tests of what the processor can change: the API, calls, conversions, loader and lock"
  task processor: :prepare do
    run_suite(PROCESSOR_TESTS)
  end

  # Those tests again with a collection at every allocation, then with
  # every object moved by compaction, to catch a Ruby value held unguarded.
  # A file an interpreter: under GC.stress every collection marks the whole
  # heap, which grows with every file loaded before (one interpreter for all
  # of them took three times as long).
  %w[stress compact].each do |mode|
    desc "Run the conversions' and the call's tests under GC #{mode}"
    task "gc_#{mode}" => :prepare do
      GC_TESTS.each { |file| run_suite([file], { "RUBYNXAPI23_GC" => mode }) }
    end
  end
end

desc "Compile, then run every test: native rules, the suite, then conversions and calls under GC stress and compaction"
task test: ["test:native", "test:ruby", "test:gc_stress", "test:gc_compact"]
