# frozen_string_literal: true

module Rubynxapi23
  class Doctor
    # How glibc's loader finds a library by its bare name and what it binds
    # in it, as read from the files: the search order, the ld.so cache, the
    # dependencies and their symbols.
    module LibrarySearch
      private

      # dlopen's order for a bare name: the caller's RPATH (when it has no
      # RUNPATH) and then the program's, LD_LIBRARY_PATH, the caller's
      # RUNPATH, the ld.so cache, the default directories.
      def search_directories(caller_elf, engine_name = ENGINE)
        origin = caller_elf ? File.dirname(caller_elf.path) : nil
        dirs = []
        if caller_elf && caller_elf.runpath.empty?
          caller_elf.rpath.each { |dir| dirs << ["RPATH of #{File.basename(caller_elf.path)}", expand(dir, origin)] }
          @host.rpath.each { |dir| dirs << ["RPATH of the Ruby program", expand(dir, File.dirname(@host.path))] }
        end
        library_path.each { |dir| dirs << ["LD_LIBRARY_PATH", dir] }
        caller_elf&.runpath&.each do |dir|
          dirs << ["RUNPATH of #{File.basename(caller_elf.path)}", expand(dir, origin)]
        end
        cached(engine_name).each { |path| dirs << ["ld.so cache", File.dirname(path)] }
        default_directories.each { |dir| dirs << ["default directory", dir] }
        dirs
      end

      def expand(dir, origin)
        origin ? dir.gsub(/\$(ORIGIN\b|\{ORIGIN\})/, origin) : dir
      end

      def library_path
        @environment.fetch("LD_LIBRARY_PATH", "").split(/[:;]/).map { |dir| dir.empty? ? "." : dir }
      end

      def default_directories
        multiarch = RbConfig::CONFIG["arch"].to_s.sub(/\A(\w+)-linux(.*)\z/, '\1-linux-gnu\2').sub(/-gnu-gnu/, "-gnu")
        multiarch = RbConfig::CONFIG["MULTIARCH"] unless RbConfig::CONFIG["MULTIARCH"].to_s.empty?
        # With /lib a link to /usr/lib, both names are one directory.
        ["/lib/#{multiarch}", "/usr/lib/#{multiarch}", "/lib", "/usr/lib"]
          .select { |dir| File.directory?(dir) }.uniq { |dir| File.realpath(dir) }
      end

      CACHE = "/etc/ld.so.cache"
      CACHE_MAGIC = "glibc-ld.so.cache1.1"

      # The paths the ld.so cache gives for name (glibc 2.32's format, which
      # ldconfig writes by default).
      def cached(name)
        data = File.binread(CACHE)
        base = data.index(CACHE_MAGIC) or return []
        count = data.byteslice(base + 20, 4).unpack1("L")
        entries = Array.new(count) do |i|
          key, value = data.byteslice(base + 48 + (i * 24) + 4, 8).unpack("LL")
          [c_string(data, base + key), c_string(data, base + value)]
        end
        entries.select { |key, _| key == name }.map(&:last)
      rescue SystemCallError, NoMethodError
        []
      end

      def c_string(data, offset)
        data.byteslice(offset, data.index("\0", offset) - offset)
      end

      # Dependencies the loader would not find, with theirs in turn.
      def missing_dependencies(elf, seen = {})
        elf.needed.flat_map do |name|
          next [] if seen.key?(name) || loaded_names.include?(name)

          seen[name] = path = find_dependency(name, elf)
          next [name] unless path

          missing_dependencies(ElfFile.new(path), seen)
        end
      end

      def find_dependency(name, elf)
        if name.include?("/")
          return File.file?(name) && other_platform(ElfFile.new(name)).nil? ? name : nil
        end

        search_directories(elf, name).each do |_, dir|
          path = File.join(dir, name)
          next unless File.file?(path)

          candidate = ElfFile.new(path)
          return path if candidate.problem.nil? && other_platform(candidate).nil?
        end
        nil
      end

      # Names of what this process has mapped, as a dependency would name
      # them (the Ruby program, libruby, libc...).
      def loaded_names
        @loaded_names ||= loaded_files.map { |path| File.basename(path) }
      end

      def loaded_files
        @loaded_files ||= @process.loaded_files
      end

      # The undefined, non-weak symbols of elf that neither its own
      # dependencies nor anything this process has loaded define.
      def undefined_symbols(elf)
        wanted = elf.dynamic_symbols.reject { |s| s.defined || s.binding == ElfFile::STB_WEAK || s.name.empty? }
        return [] if wanted.empty?

        defined = defined_names(elf)
        wanted.map(&:name).uniq.reject { |name| defined.include?(name) }
      end

      def defined_names(elf)
        files = dependency_files(elf) + loaded_files
        files.uniq.each_with_object({}) do |path, names|
          ElfFile.new(path).dynamic_symbols.each { |s| names[s.name] = true if s.defined && s.binding != 0 }
        end
      end

      def dependency_files(elf, seen = {})
        elf.needed.flat_map do |name|
          next [] if seen.key?(name)

          seen[name] = path = find_dependency(name, elf)
          path ? [path, *dependency_files(ElfFile.new(path), seen)] : []
        end
      end
    end
  end
end
