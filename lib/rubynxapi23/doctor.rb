# frozen_string_literal: true

require "rbconfig"
require_relative "elf_file"

module Rubynxapi23
  # Tells why the engine would or would not load, the way the extension and
  # glibc's loader look for it, from the files alone: it reads ELF headers
  # and symbol tables and runs no engine code.
  class Doctor
    ENGINE = "libnolvex.so"
    ENTRY = "runMethod"
    HEADER = File.expand_path("../../ext/rubynxapi23/include/nolvex_engine.h", __dir__)

    # What the loader would make of one file.
    #   :absent     no file
    #   :passed     another class or processor: a search passes over it
    #   :unloadable the loader stops at it (not a library, a dependency missing...)
    #   :no_entry   it loads, but the extension finds no runMethod in it
    #   :lazy_only  it loads with lazy binding, but lacks symbols
    #   :good       it loads and serves
    Verdict = Struct.new(:state, :words)

    Candidate = Struct.new(:origin, :path, :verdict)

    attr_reader :out

    def initialize(extension: nil, environment: ENV, out: $stdout, maps: "/proc/self/maps")
      @environment = environment
      @out = out
      @maps = maps
      @extension = extension || self.class.extension_file
      @host = ElfFile.new(File.realpath("/proc/self/exe"))
    end

    # The file a require "rubynxapi23" would load, or nil.
    def self.extension_file
      name = "rubynxapi23"
      found = $LOAD_PATH.resolve_feature_path(name) if $LOAD_PATH.respond_to?(:resolve_feature_path)
      return found[1] if found && found[0] == :so

      Gem.find_files("#{name}.#{RbConfig::CONFIG['DLEXT']}").first if defined?(Gem)
    rescue LoadError
      nil
    end

    # The engine file mapped into a process (this one by default) and
    # whether the extension is there too, read from its memory map.
    def self.mapped_engine(maps = "/proc/self/maps")
      paths = File.foreach(maps).map { |line| line.split(" ", 6)[5].to_s.strip }.reject(&:empty?).uniq
      [paths.find { |path| File.basename(path.sub(/ \(deleted\)\z/, "")) == ENGINE },
       paths.any? { |path| File.basename(path).start_with?("rubynxapi23.") }]
    rescue SystemCallError
      [nil, false]
    end

    # Prints the report; true when a require would load a working engine.
    def run
      report_setting
      candidates = engine_candidates
      @numbers = candidates.each_with_index.to_h { |candidate, i| [candidate, i + 1] }
      report_candidates(candidates)
      loaded, how = predict(candidates)
      report_prediction(loaded, how)
      report_process
      !loaded.nil? && loaded.verdict.state == :good
    end

    # Every place the engine is looked for, in order: beside the extension
    # by full path (lazy binding), then dlopen's library search (bound now).
    def engine_candidates
      beside = @extension && Candidate.new("beside the extension", File.join(File.dirname(@extension), ENGINE))
      # The search may try the file beside the extension again, bound now.
      search = search_directories(extension_elf).map { |origin, dir| Candidate.new(origin, File.join(dir, ENGINE)) }
      [beside, *search.uniq(&:path)].compact.each { |candidate| candidate.verdict = examine(candidate.path) }
    end

    private

    def say(text = "")
      @out.puts(text)
    end

    WIDTH = 78

    # Words wrapped to the width: the first line indented by first, the
    # others by indent.
    def say_wrapped(text, indent, first = indent)
      line = " " * first
      text.split.each do |word|
        if line.length + word.length >= WIDTH && !line.strip.empty?
          say line
          line = " " * indent
        end
        line = line.strip.empty? ? line + word : "#{line} #{word}"
      end
      say line
    end

    def report_setting
      say "rubynxapi23 doctor"
      say
      say "Ruby: #{RUBY_DESCRIPTION}"
      say "      #{File.realpath('/proc/self/exe')}: #{describe_host}"
      say "Extension: #{@extension || 'not found: require "rubynxapi23" would fail (is the gem installed?)'}"
      say "Header for engine writers: #{HEADER}" if File.file?(HEADER)
      say
    end

    def describe_host
      "#{@host.bits}-bit #{@host.machine_name}, #{@host.little_endian ? 'little' : 'big'}-endian"
    end

    def report_candidates(candidates)
      say "Where the extension looks for #{ENGINE}, in order:"
      cache_listed = candidates.any? { |c| c.origin == "ld.so cache" }
      candidates.each_with_index do |candidate, i|
        if !cache_listed && candidate.origin == "default directory"
          say "   -  ld.so cache: lists no #{ENGINE}"
          cache_listed = true
        end
        say format("%3d. %s: %s", i + 1, candidate.origin, candidate.path)
        candidate.verdict.words.each { |line| say_wrapped(line, 7) }
      end
      say
    end

    def report_prediction(loaded, how)
      if loaded.nil?
        say_wrapped("A require would fail: #{how}.", 2, 0)
      else
        say "A require would load #{loaded.path}"
        say_wrapped("(#{how})", 3, 2)
        say_wrapped("but it is not sound: see #{number(loaded)} above", 2) unless loaded.verdict.state == :good
      end
    end

    def report_process
      engine, extension = self.class.mapped_engine(@maps)
      who = @maps == "/proc/self/maps" ? "In this process" : "In process #{@maps[%r{/proc/(\d+)/}, 1]}"
      if engine
        say "#{who}: RubyNxApi is loaded, with the engine #{engine}"
      elsif extension
        say "#{who}: the extension is loaded, but no engine"
      elsif who == "In this process"
        say_wrapped("In this process: RubyNxApi is not loaded (the doctor loads no engine; " \
                    "Rubynxapi23::Doctor.mapped_engine tells from inside a program)", 2, 0)
      else
        say "#{who}: RubyNxApi is not loaded"
      end
    end

    # The extension: beside it by full path, lazily; a failure there falls
    # back to the search, which passes over files of another class or
    # processor and stops at the first other failure. The LoadError then
    # still names the file beside the extension, whatever stopped the search.
    def predict(candidates)
      return [nil, "the extension is not found"] unless @extension

      beside = candidates.first
      case beside.verdict.state
      when :good, :lazy_only then return [beside, "beside the extension"]
      when :no_entry then return [nil, "the file beside the extension (#{number(beside)}) exports no runMethod"]
      end
      found, why = predict_search(candidates.drop(1))
      return [found, why] if found

      [nil, "its LoadError tells why the file beside the extension (#{number(beside)}) does not load; #{why}"]
    end

    def number(candidate)
      "#{@numbers.fetch(candidate)}. #{candidate.path}"
    end

    def predict_search(candidates)
      candidates.each do |candidate|
        case candidate.verdict.state
        when :absent, :passed then next
        when :good then return [candidate, "through the library search; the file beside the extension is not used"]
        when :no_entry then return [nil,
                                    "the library search finds #{number(candidate)} first, which exports no runMethod"]
        else return [nil, "the library search stops at #{number(candidate)}, which does not load"]
        end
      end
      [nil, "the library search finds no loadable #{ENGINE}"]
    end

    def extension_elf
      @extension && File.file?(@extension) ? ElfFile.new(@extension) : nil
    end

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
      caller_elf&.runpath&.each { |dir| dirs << ["RUNPATH of #{File.basename(caller_elf.path)}", expand(dir, origin)] }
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

    def examine(path)
      return Verdict.new(:absent, ["no file here"]) unless File.exist?(path)
      return Verdict.new(:unloadable, ["a directory, not a file"]) if File.directory?(path)

      elf = ElfFile.new(path)
      return Verdict.new(:unloadable, [elf.problem]) if elf.problem

      other = other_platform(elf)
      return Verdict.new(:passed, [other]) if other
      return Verdict.new(:unloadable, [ElfFile::NOT_LIBRARY.fetch(elf.type)]) if ElfFile::NOT_LIBRARY.key?(elf.type)

      examine_library(elf)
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

    def examine_library(elf)
      missing = missing_dependencies(elf)
      unless missing.empty?
        return Verdict.new(:unloadable, ["a dependency is not found: #{missing.join(', ')} " \
                                         "(install it, or put its directory on LD_LIBRARY_PATH)"])
      end

      entry = entry_problem(elf)
      return Verdict.new(:no_entry, [entry]) if entry

      undefined = undefined_symbols(elf)
      return Verdict.new(:good, ["loads: runMethod is exported and every dependency is found"]) if undefined.empty?

      Verdict.new(:lazy_only, ["symbols that no loaded library defines: #{undefined.first(8).join(', ')}" \
                               "#{undefined.size > 8 ? ", and #{undefined.size - 8} more" : ''} (what ldd -r " \
                               "lists as undefined); beside the extension it loads, and lazy binding ends the " \
                               "process at the first call that needs one; through the library search it does not load"])
    end

    def entry_problem(elf)
      symbol = elf.dynamic_symbol(ENTRY)
      return nil if symbol&.exported?

      mangled = (elf.dynamic_symbols + elf.static_symbols).find { |s| s.defined && s.name.match?(/\A_Z\d+#{ENTRY}/) }
      if mangled
        "runMethod has C++ linkage (#{mangled.name}): declare it extern \"C\" (nolvex_engine.h does)"
      elsif symbol&.defined || elf.static_symbol(ENTRY)&.defined
        "runMethod is in the file but hidden, not exported: give it default visibility (NOLVEX_EXPORT)"
      else
        "runMethod is not exported: the file defines none, so it is not the engine"
      end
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
      @loaded_files ||= File.foreach(@maps).map { |line| line.split(" ", 6)[5].to_s.strip }
                            .select { |path| path.start_with?("/") && File.file?(path) }.uniq
    rescue SystemCallError
      @loaded_files = []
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
