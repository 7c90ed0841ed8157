# frozen_string_literal: true

require "mkmf"
require "pathname"
require "shellwords"
require_relative "build_platform"

TARGET_OS = RbConfig::CONFIG["target_os"]

# --with-nolvex-dir=DIR: a folder outside the gem where the engine stays
# across reinstalls. The library search (the second place the engine is
# looked for, after the extension's own folder) finds it there: through the
# extension's run path on Linux, by its full path on macOS (BuildPlatform).
# A relative entry would be taken from the process's current folder, where
# anyone may have put a library, so only an absolute folder that exists is
# accepted.

# Where the user ran gem or bundle. Both run extconf inside the gem's own
# folder: RubyGems 3.2 and later (and Bundler) from a process still in the
# user's folder, older RubyGems after moving the process itself, which
# leaves the shell's PWD naming where the user was. nil when neither tells.
def user_folder
  here = Dir.pwd
  parent = begin
    File.readlink("/proc/#{Process.ppid}/cwd")
  rescue SystemCallError
    nil
  end
  return parent if parent && parent != here && File.directory?(parent)

  shell = ENV.fetch("PWD", "")
  Pathname(shell).absolute? && File.directory?(shell) ? shell : nil
end

# A refused option is no missing library: mkmf's note that says so, and its
# list of every option it knows, would follow the reason and bury it under
# RubyGems' own lines. The reason alone is then the last line extconf prints.
def refuse_option(reason)
  $makefile_created = true
  abort "rubynxapi23: #{reason}"
end

ENGINE_FILE = BuildPlatform::ENGINE_FILE

# Why the folder given cannot go into the run path, with the one to give
# instead where it can tell; nil for a folder it can use.
def folder_check(given)
  example = "such as --with-nolvex-dir=/opt/nolvex"
  return "--with-nolvex-dir needs the folder that holds #{ENGINE_FILE}, #{example}" unless given.is_a?(String)
  return "--with-nolvex-dir= is empty: give the folder that holds #{ENGINE_FILE}, #{example}" if given.strip.empty?

  path = Pathname(given)
  unless path.absolute?
    base = user_folder
    unless base
      return "--with-nolvex-dir=#{given} is a relative path, and the folder you ran this from is not known: " \
             "give an absolute one, #{example}"
    end

    full = File.expand_path(given, base)
    if File.file?(full)
      return "--with-nolvex-dir=#{given} names a file, by a relative path: give the absolute folder that holds " \
             "it, --with-nolvex-dir=#{File.dirname(full)}"
    end
    return "--with-nolvex-dir=#{given} is a relative path, which the loader would take from each process's " \
           "current folder: give it absolute, --with-nolvex-dir=#{full} (#{given} from #{base}, where you ran this)"
  end
  if File.file?(given)
    return "--with-nolvex-dir=#{given} names a file: give the folder that holds it, " \
           "--with-nolvex-dir=#{File.dirname(given)}"
  end
  return "--with-nolvex-dir=#{given}: no such folder; create it first" unless Dir.exist?(given)

  BuildPlatform.folder_refusal(TARGET_OS, given)
end

nolvex_dir = with_config("nolvex-dir")
if nolvex_dir
  refused = folder_check(nolvex_dir)
  refuse_option(refused) if refused

  # Spaces and all reach the compiler and the linker.
  folder_flags = BuildPlatform.engine_folder_flags(TARGET_OS, nolvex_dir)
  folder_flags[:ldflags].each { |flag| $DLDFLAGS << " " << flag }
  message "rubynxapi23: the engine is also looked for in #{nolvex_dir}\n"
end

# The engine is a separate library found at run time: the POSIX loader is
# the only way to reach it. dladdr tells the extension where its own file
# lies, which is where the engine is looked for first.
loader_library = BuildPlatform.loader_library(TARGET_OS)
have_library(loader_library) if loader_library
%w[dlopen dlsym dlerror].each do |func|
  abort "rubynxapi23: #{func}() is missing; the engine library cannot be loaded without it" unless have_func(func,
                                                                                                             "dlfcn.h")
end
$defs.concat(BuildPlatform.loader_defines(TARGET_OS))
abort "rubynxapi23: dladdr() is missing; the engine cannot be found beside the extension" unless have_func("dladdr",
                                                                                                           "dlfcn.h")

# Fiber schedulers (3.0 and later): a fiber waiting for the engine blocks
# through its scheduler instead of its thread.
$defs << "-DHAVE_RUBY_FIBER_SCHEDULER_H" if have_func("rb_fiber_scheduler_current", "ruby/fiber/scheduler.h")

# One source folder per room. mkmf compiles only the top folder by itself,
# so every folder that holds sources is found here (basenames are unique
# across them: the objects share one build folder). Includes name their
# room ("call/gate.h"), from the top folder. make splits its search path at
# blanks, so the folders are given relative to the build directory: a space
# in the checkout's or GEM_HOME's path then never reaches it. make does not
# follow a "./call" search path when the gem is built in place, and the
# relative path has no "./".
source_dirs = Dir.glob("**/*.cpp", base: $srcdir).map { |file| File.dirname(file) }.uniq.sort
folders = source_dirs.map do |dir|
  Pathname(File.expand_path(dir, $srcdir)).relative_path_from(Pathname.pwd).to_s
end
$srcs = folders.flat_map { |dir| Dir.glob(File.join(dir, "*.cpp")).map { |f| File.basename(f) } }.sort
shared = $srcs.group_by(&:itself).select { |_, same| same.size > 1 }.keys
abort "rubynxapi23: two source files share a name: #{shared.join(', ')}" unless shared.empty?
$VPATH.concat(folders)
$INCFLAGS << " -I#{Shellwords.escape(Pathname($srcdir).expand_path.relative_path_from(Pathname.pwd).to_s)}"

# rake compile then installs into the checkout's lib/ through make, whose
# recipes hand that folder to the shell unquoted: a folder given with a
# blank is reached, like the sources, through a path relative to the build
# directory. (RubyGems gives one already.)
%w[sitearchdir sitelibdir].each do |dir|
  target = RbConfig::MAKEFILE_CONFIG[dir]
  next unless target&.match?(/\s/) && Pathname(target).absolute?

  RbConfig::MAKEFILE_CONFIG[dir] = Pathname(target).relative_path_from(Pathname.pwd).to_s
end

# The interpreter's headers are not ours to fix: as system headers their
# unused parameters do not drown our own warnings.
$INCFLAGS.gsub!(/-I(\$\((?:arch_)?hdrdir\)\S*)/) { "-isystem #{Regexp.last_match(1)}" }

# The interpreter's warning flags are for its own C. Ruby 2.6 gives them to
# C++ as well, where each C-only one is a warning of its own, and a clang
# given a gcc-built Ruby's flags warns of every one it does not know; the
# extension's own follow.
RbConfig::MAKEFILE_CONFIG["cxxflags"] = RbConfig::MAKEFILE_CONFIG["cxxflags"].to_s.sub(/\s*\$\(warnflags\)/, "")

# Only Init_rubynxapi23 leaves the module; everything else stays private.
$CXXFLAGS << " -std=c++17 -Wall -Wextra -fvisibility=hidden -fvisibility-inlines-hidden"

# RUBYNXAPI23_DEBUG=1 (or --enable-debug): no optimisation, full debug
# information, and the extension's own checks of its invariants, which
# abort loudly when one does not hold.
$CXXFLAGS << " -O0 -g3 -DRUBYNXAPI23_DEBUG" if ENV["RUBYNXAPI23_DEBUG"] == "1" || enable_config("debug", false)
# RUBYNXAPI23_SANITIZE=1: AddressSanitizer and UndefinedBehaviorSanitizer;
# the interpreter then needs the runtime preloaded (rake test:asan does it).
# Ruby unwinds with __builtin_longjmp, which the sanitizer cannot see, so the
# redzones of every frame it skips would stay poisoned and later trip the
# interpreter's own stack use: frames carry no redzones (asan-stack=0),
# while every heap block keeps its checks.
if ENV["RUBYNXAPI23_SANITIZE"] == "1"
  $CXXFLAGS << " -O1 -g -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined " \
               "--param asan-stack=0"
  $LDFLAGS << " -fsanitize=address,undefined"
end

# The engine lock and the call's life are each in rooms of their own;
# link-time optimisation lets callMethod inline their uncontended steps all
# the same. Taken only where the toolchain links with it.
lto = ["-flto=auto", "-flto"].find { |flag| try_link("int main(void) { return 0; }", flag) }
if lto
  $CXXFLAGS << " #{lto}"
  $LDFLAGS << " #{lto}"
end

# Objects follow the headers they include: a changed header rebuilds them.
$CXXFLAGS << " -MMD -MP"

# Given after the checks, which need no engine folder.
$defs.concat(folder_flags[:defines]) if nolvex_dir

create_makefile("rubynxapi23")
File.open("Makefile", "a") { |makefile| makefile.puts "-include $(OBJS:.o=.d)" }
