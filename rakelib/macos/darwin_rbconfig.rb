# frozen_string_literal: true

# Loaded before extconf.rb (ruby -r) to make this interpreter's RbConfig
# read as a macOS Ruby's, so that mkmf writes the Makefile, and extconf
# takes the branch, a macOS build would: mkmf's own bundle flags, the
# Darwin headers configured from a Ruby tarball, and a cross compiler for
# its checks. The values are those Ruby's configure sets for darwin; the
# interpreter is taken as one linked statically (rbenv's and ruby-build's
# default), so the bundle finds rb_* in the program by dynamic lookup and
# names no libruby.
require "fileutils"
require "rbconfig"

module DarwinRbconfig
  # What the task passes: the headers' prefix, the folder of Ruby's
  # config.h under it (x86_64-darwin, arm64-darwin), the compilers, and
  # the compiler driver that links the bundle (in place of the C++
  # compiler in mkmf's LDSHAREDXX), and the folder of the stand-in for the
  # interpreter's library that mkmf's checks link against.
  SETTINGS = %w[RUBYNXAPI23_DARWIN_HEADERS RUBYNXAPI23_DARWIN_ARCH RUBYNXAPI23_DARWIN_CC RUBYNXAPI23_DARWIN_CXX
                RUBYNXAPI23_DARWIN_LINK RUBYNXAPI23_DARWIN_INTERPRETER].freeze

  module_function

  def values(headers, arch, c_compiler, cxx_compiler, linker, interpreter)
    {
      "CC" => c_compiler, "CXX" => cxx_compiler, "CPP" => "$(CC) -E",
      "arch" => arch, "sitearch" => arch, "target_os" => "darwin", "host_os" => "darwin",
      "target_cpu" => arch.split("-").first, "host_cpu" => arch.split("-").first,
      "rubyhdrdir" => File.join(headers, "include"), "rubyarchhdrdir" => File.join(headers, "include", arch),
      "DLEXT" => "bundle", "LIBEXT" => "a", "OBJEXT" => "o", "EXEEXT" => "",
      "LDSHARED" => "$(CC) -dynamic -bundle", "LDSHAREDXX" => "#{linker} -dynamic -bundle",
      "DLDFLAGS" => "-Wl,-undefined,dynamic_lookup", "EXTDLDFLAGS" => "",
      "CCDLFLAGS" => "-fno-common", "CFLAGS" => "-g -O2", "CXXFLAGS" => "-g -O2", "CPPFLAGS" => "",
      "LDFLAGS" => "-L. -fstack-protector-strong", "ARCH_FLAG" => "",
      # A static interpreter: only mkmf's checks link against its library.
      "ENABLE_SHARED" => "no", "LIBRUBY" => "libruby-static.a", "LIBRUBY_A" => "libruby-static.a",
      "LIBS" => "", "LIBRUBYARG" => "-L#{interpreter} -lruby", "LIBRUBYARG_SHARED" => "",
      "LIBRUBYARG_STATIC" => "-L#{interpreter} -lruby",
      "RPATHFLAG" => "", "LIBPATHFLAG" => " -L%s", "LIBPATHENV" => "DYLD_LIBRARY_PATH",
      # mkmf links from the interpreter's library folder: one that exists.
      "libdir" => File.join(Dir.pwd, "ruby-lib")
    }
  end

  def apply
    missing = SETTINGS.reject { |name| ENV.key?(name) }
    abort "darwin_rbconfig: #{missing.join(', ')} not set" unless missing.empty?

    settings = values(*SETTINGS.map { |name| ENV.fetch(name) })
    FileUtils.mkdir_p(File.join(settings.fetch("libdir"), settings.fetch("arch")))
    settings.each { |key, value| RbConfig.fire_update!(key, value) }
  end
end

DarwinRbconfig.apply
