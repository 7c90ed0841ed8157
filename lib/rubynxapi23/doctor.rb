# frozen_string_literal: true

require "rbconfig"
require_relative "elf_file"
require_relative "doctor_commands"
require_relative "doctor_process"
require_relative "doctor_search"
require_relative "doctor_findings"
require_relative "doctor_strays"
require_relative "doctor_install"
require_relative "doctor_safety"
require_relative "doctor_macos"

module Rubynxapi23
  # Tells why the engine would or would not load, the way the extension and
  # glibc's loader look for it, from the files alone: it reads ELF headers
  # and symbol tables and runs no engine code. Each finding ends with what
  # to do about it.
  class Doctor
    include LibrarySearch
    include Findings
    include Strays
    include Installing
    include Safety
    include MacHost

    ENGINE = "libnolvex.so"
    ENTRY = "runMethod"
    HEADER = File.expand_path("../../ext/rubynxapi23/include/nolvex_engine.h", __dir__)

    # The exit statuses of the doctor's command, also #status.
    LOADS = 0
    WOULD_NOT_LOAD = 1
    USAGE = 2
    UNSAFE = 3
    REPLACED = 4

    # What the loader would make of one file, and what to do about it.
    #   :absent     no file
    #   :passed     another class or processor: a search passes over it
    #   :unloadable the loader stops at it (not a library, a dependency missing...)
    #   :no_entry   it loads, but the extension finds no runMethod in it
    #   :lazy_only  it loads with lazy binding, but lacks symbols
    #   :good       it loads and serves
    Verdict = Struct.new(:state, :words, :todo)

    Candidate = Struct.new(:origin, :path, :verdict)

    attr_reader :out, :status

    # pid: judge that running process's engine instead of a require's; its
    # extension, start environment and folder are then the ones used.
    def initialize(extension: nil, environment: nil, out: $stdout, pid: nil)
      @process = ProcessImage.new(pid)
      @environment = environment || @process.start_environment || ENV.to_h
      @own_environment = environment.nil? && @process.self?
      @out = out
      @extension = extension || (pid ? @process.extension : self.class.extension_file)
      @host = ElfFile.new(host_program)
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

    # Prints the report and sets #status; true when a require would load a
    # working engine (with a pid: that process has one) and it is safe.
    def run
      return no_process unless @process.self? || (ProcessImage.proc? && @process.readable?)

      report_setting
      candidates = engine_candidates
      @numbers = candidates.each_with_index.to_h { |candidate, i| [candidate, i + 1] }
      report_candidates(candidates)
      @unapplied = @process.self? ? unapplied_setting : nil
      report_unapplied(@unapplied)
      loaded, how, decider = predict(candidates)
      @strays = loaded&.verdict&.state == :good ? [] : strays(candidates)
      report_strays(@strays)
      report_prediction(loaded, how, decider)
      @status = @process.self? ? judge_require(candidates, loaded) : judge_process
      @status == LOADS
    end

    # Every place the engine is looked for, in order: beside the extension
    # by full path (lazy binding), then dlopen's library search (bound now).
    def engine_candidates
      beside = @extension && Candidate.new("beside the extension", File.join(File.dirname(@extension), ENGINE))
      # The search may try the file beside the extension again, bound now.
      search = if mac_host?
                 []
               else
                 search_directories(extension_elf).map { |origin, dir| Candidate.new(origin, File.join(dir, ENGINE)) }
               end
      [beside, *search.uniq(&:path)].compact.each do |candidate|
        long = candidate.equal?(beside) && too_long?(beside.path)
        candidate.verdict = long ? too_long : examine(candidate.path)
        candidate.verdict = on_library_path(candidate) if candidate.origin == "LD_LIBRARY_PATH"
      end
    end

    private

    # The process's program, unless it is one for another processor (an
    # emulator running the Ruby): then the doctor's own, as the same gem's.
    def host_program
      own = ProcessImage.proc? ? File.realpath("/proc/self/exe") : RbConfig.ruby
      other = @process.program
      return own if other.nil? || other == own

      theirs = ElfFile.new(other)
      ours = ElfFile.new(own)
      theirs.machine == ours.machine && theirs.bits == ours.bits ? other : own
    end

    def say(text = "")
      @out.puts(text)
    end

    WIDTH = 78

    # Words wrapped to the width: the first line indented by first, the
    # others by indent.
    def say_wrapped(text, indent, first = indent)
      line = " " * first
      text.split(/[ \t\n]+/).map { |word| word.tr(KEEP, " ") }.each do |word|
        if word.start_with?(LINE)
          say line unless line.strip.empty?
          say "#{' ' * (indent + 2)}$ #{word.delete_prefix(LINE)}"
          line = " " * indent
          next
        end
        if line.length + word.length >= WIDTH && !line.strip.empty?
          say line
          line = " " * indent
        end
        line = line.strip.empty? ? line + word : "#{line} #{word}"
      end
      say line unless line.strip.empty?
    end

    # The line that ends each finding, its words after the first line
    # indented a little further.
    def say_todo(text, indent)
      say_wrapped("To do: #{text}", indent + 2, indent)
    end

    def no_process
      unless ProcessImage.proc?
        say_wrapped("rubynxapi23 doctor: --pid reads the process's memory map from /proc, which this system does " \
                    "not have (macOS has none): without --pid, the doctor judges what a require would load", 2, 0)
        @status = USAGE
        return false
      end
      say "rubynxapi23 doctor: no process #{@process.pid}, or its memory map cannot be read (run as its user or root)"
      @status = USAGE
      false
    end

    def report_setting
      say "rubynxapi23 doctor"
      say
      say "Ruby: #{RUBY_DESCRIPTION}"
      say "      #{@host.path}: #{describe_host}"
      say "Process: #{@process.pid}, #{@process.program}" unless @process.self?
      say "Extension: #{@extension || 'not found: require "rubynxapi23" would fail (is the gem installed?)'}"
      say "Header for engine writers: #{HEADER}" if File.file?(HEADER)
      say
    end

    def describe_host
      return describe_mac_host if mac_host?

      "#{@host.bits}-bit #{@host.machine_name}, #{@host.little_endian ? 'little' : 'big'}-endian"
    end

    def report_candidates(candidates)
      say "Where the extension looks for #{ENGINE}, in order:"
      say "  (for a require now, with the process's start environment and folder)" unless @process.self?
      cache_listed = candidates.any? { |c| c.origin == "ld.so cache" }
      candidates.each_with_index do |candidate, i|
        if !cache_listed && candidate.origin == "default directory"
          say "   -  ld.so cache: lists no #{ENGINE}"
          cache_listed = true
        end
        say format("%3d. %s: %s", i + 1, candidate.origin, candidate.path)
        candidate.verdict.words.each { |line| say_wrapped(line, 7) }
        say_todo(candidate.verdict.todo, 7) if candidate.verdict.todo
      end
      say_wrapped(NOT_FOLLOWED, 5, 5) if mac_host?
      say
    end

    def report_prediction(loaded, how, decider)
      if loaded.nil?
        say_wrapped("A require would fail: #{how}.", 2, 0)
        say_todo(decider ? decider.verdict.todo : placing_todo, 2)
      elsif loaded.verdict.state == :lazy_only
        say_wrapped("A require would succeed and load #{loaded.path} (#{how}), but the process would then die " \
                    "at the first call that needs a missing function: glibc ends it with \"symbol lookup " \
                    "error\" and exit status 127, which nothing in Ruby can catch.", 2, 0)
        say_todo(loaded.verdict.todo, 2)
      else
        say "A require would load #{loaded.path}"
        say_wrapped("(#{how})", 3, 2)
      end
    end

    def placing_todo
      return install_todo unless @extension

      found = @strays.find { |stray| stray.verdict.state == :good }
      return "use the file found in #{found.place}, #{found.path}: #{found.todo}" if found
      return unapplied_todo(@unapplied) if @unapplied

      beside = "(beside the extension, at #{File.join(File.dirname(@extension), ENGINE)}, it loads too, until a " \
               "reinstall removes it)"
      folders = install_folders
      unless folders.empty?
        return "put the vendor's #{ENGINE} in #{folders.join(' or ')} (the folder chosen when the gem was " \
               "installed, which a reinstall keeps) #{beside}"
      end
      "keep the vendor's #{ENGINE} in a folder of its own, and #{build_with_folder(nil)} #{beside}"
    end

    def install_todo
      return build_with_folder(nil) unless bundler?

      "set the engine's folder for the gem's build, then install it: " \
        "#{Doctor.line('bundle', 'config', 'set', '--local', 'build.rubynxapi23', "#{OPTION}=#{PLACEHOLDER}")} " \
        "#{Doctor.line('bundle', 'install')}"
    end

    def unapplied_todo(setting)
      ready = examine(File.join(setting.folder, ENGINE)).state == :good
      "#{ready ? '' : "put the vendor's #{ENGINE} in #{setting.folder}, then "}build the gem again with that " \
        "folder: #{setting.pristine}"
    end

    # A file on LD_LIBRARY_PATH that is not the engine may belong to the
    # folder, not the folder to the engine: the variable can do without it.
    def on_library_path(candidate)
      verdict = candidate.verdict
      return verdict unless %i[unloadable no_entry lazy_only].include?(verdict.state)

      dir = File.dirname(candidate.path)
      rest = library_path.reject { |entry| entry == dir }
      command = if rest.empty?
                  Doctor.line("unset", "LD_LIBRARY_PATH")
                else
                  Doctor.line("export", "LD_LIBRARY_PATH=#{Doctor.arg(rest.join(':'))}")
                end
      Verdict.new(verdict.state, verdict.words,
                  "the folder #{dir} is on LD_LIBRARY_PATH, and the #{ENGINE} in it is not the engine: drop the " \
                  "folder from the variable where it is set (a systemd unit's Environment=, a Dockerfile's ENV, " \
                  "the shell), in the shell with: #{command} If that file was meant to be the engine instead: " \
                  "#{verdict.todo}")
    end

    # A require's engine: safe, unsafe, or none that works.
    def judge_require(candidates, loaded)
      unless loaded&.verdict&.state == :good
        say
        report_process
        return WOULD_NOT_LOAD
      end
      found = hazards(loaded.path, candidates.take(candidates.index(loaded)))
      report_safety(found)
      say
      report_process
      found.empty? ? LOADS : UNSAFE
    end

    def report_process
      engine, extension = self.class.mapped_engine(@process.maps)
      if !ProcessImage.proc?
        say_wrapped("In this process: not known (the memory map is read from /proc, which this system does not " \
                    "have)", 2, 0)
      elsif engine
        say "In this process: RubyNxApi is loaded, with the engine #{engine}"
      elsif extension
        say "In this process: the extension is loaded, but no engine"
      else
        say_wrapped("In this process: RubyNxApi is not loaded (the doctor loads no engine; " \
                    "Rubynxapi23::Doctor.mapped_engine tells from inside a program)", 2, 0)
      end
    end

    # A running process's engine: what it has mapped decides, not what a
    # require would find now.
    def judge_process
      who = "In process #{@process.pid}"
      say
      mapping = @process.engine
      return judge_no_engine(who) unless mapping

      say "#{who}: RubyNxApi is loaded, with the engine #{mapping.file}"
      replaced = !@process.same_file_on_disk?(mapping)
      if replaced
        say_wrapped("The file at #{mapping.file} is not the one the process mapped: it was " \
                    "#{mapping.deleted? ? 'replaced or removed' : 'replaced'} since, and the process still " \
                    "runs the engine it loaded.", 2, 0)
        say_todo("restart the process to load the file now there", 2)
      end
      found = hazards(mapping.file)
      report_safety(found)
      return UNSAFE unless found.empty?

      replaced ? REPLACED : LOADS
    end

    def judge_no_engine(who)
      if @process.extension
        say_wrapped("#{who}: the extension is loaded, but no engine: its require raised the LoadError " \
                    "that the search above explains.", 2, 0)
        say_todo("mend what the search above shows, then restart the process", 2)
      else
        say "#{who}: RubyNxApi is not loaded"
        say_todo("nothing to judge there yet: ask again once the program has required rubynxapi23 " \
                 "(or check the pid)", 2)
      end
      WOULD_NOT_LOAD
    end

    # The extension: beside it by full path, lazily; a failure there falls
    # back to the search, which passes over files of another class or
    # processor and stops at the first other failure. The LoadError then
    # still names the file beside the extension, whatever stopped the search.
    # Gives the file loaded, how, and what stopped the search.
    def predict(candidates)
      return [nil, "the extension is not found", nil] unless @extension

      beside = candidates.first
      case beside.verdict.state
      when :good, :lazy_only then return [beside, "beside the extension", nil]
      when :no_entry then return [nil, "the file beside the extension (#{number(beside)}) exports no runMethod",
                                  beside]
      end
      found, why, decider = predict_search(candidates.drop(1))
      return [found, why, nil] if found

      decider ||= beside unless beside.verdict.state == :absent
      [nil, "its LoadError tells why the file beside the extension (#{number(beside)}) does not load; #{why}",
       decider]
    end

    def number(candidate)
      "#{@numbers.fetch(candidate)}. #{candidate.path}"
    end

    def predict_search(candidates)
      candidates.each do |candidate|
        case candidate.verdict.state
        when :absent, :passed then next
        when :good then return [candidate, "through the library search; the file beside the extension is not used"]
        when :no_entry then return [nil, "the library search finds #{number(candidate)} first, which exports no " \
                                         "runMethod", candidate]
        else return [nil, "the library search stops at #{number(candidate)}, which does not load", candidate]
        end
      end
      [nil, "the library search finds no loadable #{ENGINE}", nil]
    end

    # The extension builds the path beside it in a buffer of the engine's
    # message size, and never opens a path it had to cut.
    PATH_ROOM = 1023

    def too_long?(path)
      path.bytesize >= PATH_ROOM
    end

    def too_long
      Verdict.new(:unloadable, ["a path of #{PATH_ROOM} bytes or more, longer than the extension holds: it never " \
                                "opens it (its LoadError says \"File name too long\")"],
                  "install the gem, or place the extension, in a folder with a shorter path, or put the engine " \
                  "on the library search (the folder chosen at install, LD_LIBRARY_PATH or /etc/ld.so.conf.d/)")
    end

    def extension_elf
      @extension && File.file?(@extension) ? ElfFile.new(@extension) : nil
    end
  end
end
