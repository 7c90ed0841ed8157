# frozen_string_literal: true

module Rubynxapi23
  class Doctor
    # What the loader would make of one file under the engine's name, and
    # what to do about it.
    module Findings
      private

      def examine(path)
        return Verdict.new(:absent, ["no file here"]) unless File.exist?(path)

        if File.directory?(path)
          return Verdict.new(:unloadable, ["a directory, not a file"],
                             "move the directory #{path} away (the engine's path must name the file itself), " \
                             "then put the vendor's libnolvex.so there")
        end

        elf = ElfFile.new(path)
        return examine_on_mac(elf, path) if mac_host? && (elf.mach_o || elf.elf?)
        return Verdict.new(:unloadable, [elf.problem], file_problem_todo(elf, path)) if elf.problem

        other = other_platform(elf)
        return Verdict.new(:passed, [other], "replace #{path} with the vendor's engine for #{describe_host}") if other

        if ElfFile::NOT_LIBRARY.key?(elf.type)
          return Verdict.new(:unloadable, [ElfFile::NOT_LIBRARY.fetch(elf.type)],
                             "#{copy_again(path)}: the engine is the shared library (.so)")
        end

        examine_library(elf, path)
      end

      def copy_again(path)
        "copy the vendor's libnolvex.so to #{path} again"
      end

      def file_problem_todo(elf, path)
        if elf.problem.start_with?("cannot be read")
          "let the user the program runs as read it: #{Doctor.command('chmod', 'a+r', Doctor.arg(path))}"
        elsif elf.mach_o
          "replace #{path} with the vendor's libnolvex.so for Linux (#{describe_host}): a file for macOS never " \
            "loads here"
        elsif elf.package
          "unpack #{elf.package.sub(/\Aan? /, 'the ')} the vendor sent, and put the libnolvex.so it holds at #{path}"
        else
          copy_again(path)
        end
      end

      def other_platform(elf)
        passed = "the library search passes over it"
        if elf.bits != @host.bits
          "a #{elf.bits}-bit library; this Ruby is #{@host.bits}-bit " \
            "(glibc says \"wrong ELF class: ELFCLASS#{elf.bits}\"; #{passed})"
        elsif elf.little_endian != @host.little_endian
          "a #{elf.little_endian ? 'little' : 'big'}-endian library; this Ruby is not (#{passed})"
        elsif elf.machine != @host.machine
          "a library for #{elf.machine_name}; this Ruby is #{@host.machine_name} " \
            "(glibc says \"No such file or directory\" though the file is there; #{passed})"
        end
      end

      def examine_library(elf, path)
        missing = missing_dependencies(elf)
        unless missing.empty?
          return Verdict.new(:unloadable, ["a dependency is not found: #{missing.join(', ')}"],
                             "install the package that provides #{missing.first}, or list the folder that holds " \
                             "it in /etc/ld.so.conf.d/ and run ldconfig, or put that folder on LD_LIBRARY_PATH " \
                             "before the program starts")
        end

        entry = entry_problem(elf, path)
        return Verdict.new(:no_entry, *entry) if entry

        undefined = undefined_symbols(elf)
        return Verdict.new(:good, ["loads: runMethod is exported and every dependency is found"]) if undefined.empty?

        undefined_verdict(undefined, path)
      end

      # Beside the extension such an engine is bound lazily: the require
      # succeeds and the process dies later, where nothing can catch it.
      def undefined_verdict(undefined, path)
        names = "#{undefined.first(8).join(', ')}#{undefined.size > 8 ? ", and #{undefined.size - 8} more" : ''}"
        Verdict.new(:lazy_only,
                    ["it needs functions that no library it loads defines: #{names} (what ldd -r lists as " \
                     "undefined).",
                     "Beside the extension a require succeeds, and the process dies at the first call that " \
                     "needs one of them (\"symbol lookup error: ... undefined symbol: #{undefined.first}\", " \
                     "exit status 127). Found through the library search, the require fails."],
                    "do not deploy #{path}: ask its vendor for a build that links every library it uses " \
                    "(#{undefined.first} comes from a library missing from its dependencies), or install " \
                    "the library that defines #{undefined.first}")
      end

      def entry_problem(elf, path)
        symbol = elf.dynamic_symbol(ENTRY)
        return nil if symbol&.exported?

        mangled = (elf.dynamic_symbols + elf.static_symbols).find { |s| s.defined && s.name.match?(/\A_Z\d+#{ENTRY}/) }
        if mangled
          [["runMethod has C++ linkage (#{mangled.name}): declare it extern \"C\" (nolvex_engine.h does)"],
           "rebuild the engine with runMethod declared extern \"C\" (include nolvex_engine.h)"]
        elsif symbol&.defined || elf.static_symbol(ENTRY)&.defined
          [["runMethod is in the file but hidden, not exported: give it default visibility (NOLVEX_EXPORT)"],
           "rebuild the engine with runMethod marked NOLVEX_EXPORT (nolvex_engine.h)"]
        else
          [["runMethod is not exported: the file defines none, so it is not the engine"],
           "replace #{path} with the vendor's libnolvex.so, or remove it"]
        end
      end
    end
  end
end
