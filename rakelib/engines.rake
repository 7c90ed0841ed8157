# frozen_string_literal: true

# Engines the tests load in place of the product's, and the libraries they
# preload; built here, never packaged.
TEST_ENGINES = {
  "stand_in" => "test/fixtures/engines/stand_in_engine.c",
  "no_entry" => "test/fixtures/engines/no_entry.c"
}.freeze
# Preloaded by the allocation-failure tests, not an engine.
FAILING_MALLOC = "#{BUILD}/engines/failing_malloc/libfailingmalloc.so"
# Preloaded by the demonstration engine's tests: makes fromBytes raise.
ESCAPING_STRING = "#{BUILD}/engines/escaping_string/libescapingstring.so"
# Preloaded where conversions must defer through Thread.handle_interrupt.
NO_REACHABLE_WALK = "#{BUILD}/engines/no_reachable_walk/libnoreachablewalk.so"

TEST_LIBRARIES = [
  *TEST_ENGINES.map do |name, source|
    c_library_task("#{BUILD}/engines/#{name}/libnolvex.so", source, __FILE__, libs: %w[-lm -pthread])
  end,
  c_library_task(FAILING_MALLOC, "test/fixtures/preloads/failing_malloc.c", __FILE__, libs: %w[-lm -pthread]),
  c_library_task(ESCAPING_STRING, "test/fixtures/preloads/escaping_string.c", __FILE__, libs: %w[-ldl]),
  c_library_task(NO_REACHABLE_WALK, "test/fixtures/preloads/no_reachable_walk.c", __FILE__)
].freeze

desc "Build the stand-in engines"
task engines: TEST_LIBRARIES
