# frozen_string_literal: true

# The suite again under the memory checkers: sanitizers, then valgrind.

# The whole suite against a sanitized build, with the sanitizer runtime
# preloaded (the interpreter itself is not built with it) and leak checking
# on. Any report fails the task.
desc "Run the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer"
task "test:asan" do
  sh({ "RUBYNXAPI23_SANITIZE" => "1" }, RbConfig.ruby, "-S", "rake", "test:prepare", "test:native")
  runtime = `#{ENV.fetch("CXX", "g++")} -print-file-name=libasan.so`.strip
  env = {
    "RUBYNXAPI23_SANITIZE" => "1",
    "LD_PRELOAD" => runtime,
    # A leak is suppressed when any frame of its allocation names the
    # interpreter, and every call of ours runs below the interpreter's
    # frames: a short allocation context keeps only the frames nearest
    # malloc, which are ours for everything this extension allocates.
    "ASAN_OPTIONS" => %w[detect_leaks=1 malloc_context_size=5 detect_stack_use_after_return=0 use_sigaltstack=0
                         halt_on_error=1].join(":"),
    "LSAN_OPTIONS" => "suppressions=#{File.join(ROOT, 'test/sanitizer/lsan.supp')}:print_suppressions=0",
    "UBSAN_OPTIONS" => "print_stacktrace=1:halt_on_error=1",
    # A larger property run than the everyday one, on a new seed each time.
    "RUBYNXAPI23_PROPERTY_SEED" => ENV.fetch("RUBYNXAPI23_PROPERTY_SEED", "random"),
    "RUBYNXAPI23_PROPERTY_COUNT" => ENV.fetch("RUBYNXAPI23_PROPERTY_COUNT", "20000")
  }
  run_suite(FileList["test/**/*_test.rb"], env)
end

desc "Run the suite under valgrind and fail on any error or leak of ours"
task "test:valgrind" => "test:prepare" do
  reports = File.join(ROOT, "tmp/valgrind")
  rm_rf reports
  mkdir_p reports
  # One report per process, children included; the filter reads them all.
  valgrind = ["valgrind", "--quiet", "--leak-check=full", "--show-leak-kinds=definite,indirect", "--num-callers=40",
              "--xml=yes", "--xml-file=#{reports}/%p.xml"]
  run_suite(FileList["test/**/*_test.rb"], { "RUBYNXAPI23_UNDER_VALGRIND" => "1" }, wrapper: valgrind, warnings: false)
  sh RbConfig.ruby, "test/sanitizer/valgrind_filter.rb", "#{reports}/*.xml"
end
