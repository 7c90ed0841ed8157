# frozen_string_literal: true

require "shellwords"

# What extconf.rb does differently on Linux and on macOS, as plain logic
# that the tests can ask for either platform on any machine.
module BuildPlatform
  ENGINE_FILE = "libnolvex.so"

  module_function

  # target_os as RbConfig gives it: "linux", "linux-gnu", "darwin23"...
  def macos?(target_os)
    target_os.to_s.start_with?("darwin")
  end

  # How --with-nolvex-dir=folder reaches the loader, as words for make's
  # command lines (a $ doubled, then quoted for the shell): linker flags
  # and preprocessor definitions. On Linux the folder goes into the run
  # path, written as RUNPATH so that LD_LIBRARY_PATH still comes first.
  # macOS's dlopen reads no run path for a bare name, so there the
  # extension is told the folder and opens the engine in it by its full
  # path, after the one beside the extension and before the bare name's
  # search.
  def engine_folder_flags(target_os, folder)
    if macos?(target_os)
      { ldflags: [], defines: [for_make("-DRUBYNXAPI23_ENGINE_FOLDER=#{c_string(folder)}")] }
    else
      { ldflags: [for_make("-Wl,-rpath,#{folder}"), "-Wl,--enable-new-dtags"], defines: [] }
    end
  end

  # Where the folder cannot go on that platform, the reason; else nil.
  def folder_refusal(target_os, folder)
    # The Linux loader splits a run path at colons.
    "--with-nolvex-dir=#{folder}: a run path cannot hold a colon" if !macos?(target_os) && folder.include?(":")
  end

  # dladdr, which tells the extension where its own file lies, is a GNU
  # extension in glibc's dlfcn.h; glibc before 2.34 keeps the loader's
  # functions in libdl. macOS has both in libSystem.
  def loader_defines(target_os)
    macos?(target_os) ? [] : ["-D_GNU_SOURCE"]
  end

  def loader_library(target_os)
    macos?(target_os) ? nil : "dl"
  end

  # A C string literal of text: every byte other than a letter, a digit or
  # "/._-" written as a three-digit octal escape, so that no quote, blank,
  # "$" or "#" is left for the shell or make to read.
  def c_string(text)
    inner = text.b.each_byte.map do |byte|
      byte.chr.match?(%r{[A-Za-z0-9/._-]}) ? byte.chr : format("\\%03o", byte)
    end
    "\"#{inner.join}\""
  end

  def for_make(word)
    Shellwords.escape(word).gsub("$", "$$")
  end
end
