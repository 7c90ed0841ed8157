# frozen_string_literal: true

module Rubynxapi23
  class Doctor
    # Engines left where users put them by mistake: places the loader never
    # looks at, and a LD_LIBRARY_PATH set after the process started.
    module Strays
      Stray = Struct.new(:place, :path, :verdict, :todo)

      # A folder that holds the engine alone, as a Dockerfile copies it in:
      # fit to be the folder the gem is built with.
      OWN_FOLDER = "the app's vendor/nolvex/"

      private

      def strays(candidates)
        return [] unless @extension

        looked_at = candidates.map { |candidate| real(candidate.path) }
        stray_places.map do |place, dir|
          path = File.join(dir, ENGINE)
          next if !File.exist?(path) || looked_at.include?(real(path))

          looked_at << real(path)
          verdict = examine(path)
          Stray.new(place, path, verdict, stray_todo(place, dir, path, verdict))
        end.compact
      end

      def real(path)
        File.realpath(path)
      rescue SystemCallError
        File.expand_path(path)
      end

      def stray_places
        places = gem_folders.flat_map do |root|
          [["the gem's folder", root], ["the gem's lib/", File.join(root, "lib")],
           ["the gem's lib/rubynxapi23/", File.join(root, "lib", "rubynxapi23")]]
        end
        folder = @process.folder
        places << ["the current folder", folder] if folder
        [folder, app_folder].compact.uniq.each do |app|
          places << [OWN_FOLDER, File.join(app, "vendor", "nolvex")] << ["the app's vendor/", File.join(app, "vendor")]
          places << ["the app's lib/", File.join(app, "lib")]
        end
        late_library_path.each { |dir| places << ["LD_LIBRARY_PATH set inside the process", dir] }
        places
      end

      # The installed gem's folder, from where RubyGems (or Bundler) put the
      # compiled extension: its own extension folder, or the gem's lib/.
      def gem_folders
        return [] unless @extension

        dir = File.dirname(@extension)
        if (found = dir.match(%r{\A(.*)/extensions/[^/]+/[^/]+/(rubynxapi23-[^/]+)\z}))
          [File.join(found[1], "gems", found[2])]
        elsif File.basename(dir) == "lib" && File.basename(File.dirname(dir)).start_with?("rubynxapi23-")
          [File.dirname(dir)]
        else
          []
        end
      end

      # Under Bundler, the folder of the application's Gemfile.
      def app_folder
        gemfile = @environment["BUNDLE_GEMFILE"].to_s
        # Bundler reads the Gemfile's name from ENV as the program runs, and
        # `bundle exec` may load the doctor into its own process once it has
        # set it there: for this process, its ENV now says.
        gemfile = ENV["BUNDLE_GEMFILE"].to_s if gemfile.empty? && @own_environment
        gemfile.empty? ? nil : File.dirname(File.expand_path(gemfile, @process.folder || Dir.pwd))
      end

      # Folders added to LD_LIBRARY_PATH from inside this process: the
      # loader read the variable at start and never sees them.
      def late_library_path
        return [] unless @process.self? && ENV.key?("LD_LIBRARY_PATH")

        ENV["LD_LIBRARY_PATH"].split(":").reject(&:empty?) - library_path
      end

      def stray_todo(place, dir, path, verdict)
        fix = verdict.todo && verdict.state != :good ? "first mend it (#{verdict.todo}), then " : ""
        mv = Doctor.command("mv", Doctor.arg(path), Doctor.arg(engine_home))
        if place.start_with?("LD_LIBRARY_PATH")
          return "#{fix}set #{Doctor.command("LD_LIBRARY_PATH=#{Doctor.arg(dir)}")} before the program starts " \
                 "(in the shell, a systemd unit's Environment=, a Dockerfile's ENV): the loader reads it once, at " \
                 "start, and a change to ENV does not reach it; or move it: #{mv}"
        end
        return "#{fix}move it into the folder chosen when the gem was installed: #{mv}" unless install_folders.empty?

        later = "(moved beside the extension, to #{File.join(File.dirname(@extension), ENGINE)}, it loads too, " \
                "until a reinstall removes it)"
        return "#{fix}#{build_with_folder(dir)} #{later}" if place == OWN_FOLDER

        home = File.join(app_folder || @process.folder || Dir.pwd, "vendor", "nolvex")
        "#{fix}keep it in a folder of its own: #{Doctor.line('mkdir', '-p', Doctor.arg(home))} " \
          "#{Doctor.line('mv', Doctor.arg(path), Doctor.arg(home))} and #{build_with_folder(home)} #{later}"
      end

      # Where the engine belongs: the folder chosen at install, if the
      # extension was built with one, else beside the extension.
      def engine_home
        install_folders.first&.then { |dir| File.join(dir, ENGINE) } || File.join(File.dirname(@extension), ENGINE)
      end

      # The extension's RUNPATH, less the folders the interpreter adds for
      # its own library.
      def install_folders
        elf = extension_elf or return []
        ruby = [RbConfig::CONFIG["libdir"], RbConfig::CONFIG["archlibdir"]].compact
        folders = elf.runpath.map { |dir| File.expand_path(expand(dir, File.dirname(elf.path))) }
        folders - ruby
      end

      def report_strays(found)
        return if found.empty?

        say "Found #{ENGINE} where the extension does not look:"
        found.each do |stray|
          say "   -  #{stray.place}: #{stray.path}"
          stray.verdict.words.each { |line| say_wrapped(line, 7) }
          say_todo(stray.todo, 7)
        end
        say
      end
    end
  end
end
