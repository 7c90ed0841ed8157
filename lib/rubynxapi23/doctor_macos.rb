# frozen_string_literal: true

module Rubynxapi23
  class Doctor
    # Where this Ruby is a Mach-O program (macOS): the file beside the
    # extension is read as dyld would read it. The rest of macOS's order,
    # the folder given at install and then dyld's search for the bare
    # name, the doctor does not follow.
    module MacHost
      CPUS = { "x86_64" => 0x0100_0007, "arm64" => 0x0100_000C, "aarch64" => 0x0100_000C }.freeze
      NOT_FOLLOWED = "Then the folder given when the gem was installed (--with-nolvex-dir), then macOS's library " \
                     "search for the bare name (DYLD_LIBRARY_PATH first): the doctor follows Linux's loader, not " \
                     "macOS's, and does not look there."

      private

      def mac_host?
        !@host.mach_o.nil? && @host.mach_o.problem.nil?
      end

      # The slice of the Ruby program that runs here.
      def host_slice
        mach_o = @host.mach_o
        mach_o.slice_for(CPUS[RbConfig::CONFIG["host_cpu"].to_s]) || mach_o.slices.first
      end

      def describe_mac_host
        slice = host_slice
        "#{slice.bits}-bit #{slice.cpu_name}, macOS"
      end

      def examine_on_mac(elf, path)
        unless elf.mach_o
          return Verdict.new(:unloadable, ["an ELF library for Linux, not a Mach-O library for macOS"],
                             "replace #{path} with the vendor's libnolvex.so for macOS (#{describe_host})")
        end
        return Verdict.new(:unloadable, [elf.mach_o.problem], copy_again(path)) if elf.mach_o.problem

        slice = elf.mach_o.slice_for(host_slice.cpu)
        return mac_entry_verdict(slice, path) if slice

        Verdict.new(:unloadable, ["a library for #{elf.mach_o.describe}; this Ruby is #{host_slice.cpu_name} (dyld " \
                                  "says \"incompatible architecture\")"],
                    "replace #{path} with the vendor's libnolvex.so for macOS (#{describe_host})")
      end

      def mac_entry_verdict(slice, path)
        entry = slice.symbol("_#{ENTRY}")
        if entry&.exported
          Verdict.new(:good, ["loads: runMethod is exported for #{slice.cpu_name} (its dependencies are not " \
                              "checked: macOS keeps its own libraries in the dyld shared cache, not as files)"])
        elsif entry&.defined
          Verdict.new(:no_entry, ["runMethod is in the file but hidden, not exported: give it default visibility " \
                                  "(NOLVEX_EXPORT)"], "rebuild the engine with runMethod marked NOLVEX_EXPORT " \
                                                      "(nolvex_engine.h)")
        else
          Verdict.new(:no_entry, ["runMethod is not exported: the file defines none, so it is not the engine"],
                      "replace #{path} with the vendor's libnolvex.so, or remove it")
        end
      end
    end
  end
end
