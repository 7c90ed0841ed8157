# frozen_string_literal: true

require "shellwords"

module Rubynxapi23
  class Doctor
    # The folder chosen when the gem is built (--with-nolvex-dir): the place
    # for the engine that a reinstall keeps. What the commands to choose it
    # are, the way this gem was installed (with Bundler or RubyGems), and
    # whether a choice already made reached the extension.
    module Installing
      OPTION = "--with-nolvex-dir"
      # Stands for a folder the doctor cannot know; the advice says what
      # belongs there.
      PLACEHOLDER = "DIR"

      # A build setting the extension was not built with: where it is kept,
      # its folder, and the command that rebuilds the gem with it.
      Setting = Struct.new(:source, :folder, :pristine)

      private

      # The commands that build the extension with folder in its run path,
      # less any already run: with Bundler, the app's build setting (once)
      # and a rebuild; else a reinstall from the gem file, or a rebuild
      # where RubyGems already holds the folder for this gem.
      def build_with_folder(folder)
        dir = folder || PLACEHOLDER
        steps = bundler? ? bundler_steps(dir) : rubygems_steps(dir)
        return steps if folder

        "#{steps} (#{PLACEHOLDER}: a folder of your own that holds the vendor's #{ENGINE}, such as /opt/nolvex)"
      end

      def bundler_steps(dir)
        pristine = Doctor.line("bundle", "pristine", "rubynxapi23")
        if same_folder?(bundler_setting, dir)
          return "build the gem again with the engine's folder, which the app's Bundler config holds: #{pristine}"
        end

        set = Doctor.line(*bundle_config, "--local", "build.rubynxapi23", "#{OPTION}=#{Doctor.arg(dir)}")
        "build the gem with the engine's folder, which the app's Bundler config then keeps for every later " \
          "install (in #{app_folder}): #{set} #{pristine}"
      end

      # Bundler 1 (Ruby 2.6's own) sets a setting without "set", and would
      # take "set" for the setting's name. Its version file loads without
      # RubyGems, which the doctor may run without.
      def bundle_config
        require "bundler/version" unless defined?(Bundler::VERSION)
        Integer(Bundler::VERSION[/\A\d+/]) < 2 ? %w[bundle config] : %w[bundle config set]
      rescue LoadError
        %w[bundle config set]
      end

      def rubygems_steps(dir)
        if same_folder?(build_info_folder, dir)
          return "build the gem again with the engine's folder, which RubyGems holds for it: " \
                 "#{Doctor.line('gem', 'pristine', 'rubynxapi23')}"
        end

        file, known = gem_file
        where = known ? "" : " (PATH: the folder of the gem file you were given)"
        "install the gem with the engine's folder (a reinstall keeps it only when given it again; gem pristine " \
          "always does): #{Doctor.line('gem', 'install', '--local', Doctor.arg(file), '--',
                                       "#{OPTION}=#{Doctor.arg(dir)}")}#{where}"
      end

      def same_folder?(one, other)
        one && other != PLACEHOLDER && File.expand_path(one) == File.expand_path(other)
      end

      # Installed under Bundler: the doctor runs with its Gemfile named.
      def bundler?
        !app_folder.nil?
      end

      # The installed gem's file, which RubyGems keeps in its cache, or a
      # path for the user to complete; and whether it is known.
      def gem_file
        root = gem_folders.first
        name = root ? File.basename(root) : "rubynxapi23-VERSION"
        cached = root && File.join(File.dirname(File.dirname(root)), "cache", "#{name}.gem")
        cached && File.file?(cached) ? [cached, true] : ["PATH/#{name}.gem", false]
      end

      # The folder RubyGems gives every later build of this gem (gem
      # pristine), from the options of the install that had any.
      def build_info_folder
        root = gem_folders.first or return nil
        info = File.join(File.dirname(File.dirname(root)), "build_info", "#{File.basename(root)}.info")
        option_folder(File.file?(info) ? File.read(info).split("\n") : [])
      rescue SystemCallError
        nil
      end

      # The folder Bundler gives this gem's builds (its config, the app's
      # first, or the environment), read by Bundler itself when it runs the
      # doctor.
      def bundler_setting
        return nil unless @process.self? && defined?(Bundler) && Bundler.respond_to?(:settings)

        value = Bundler.settings["build.rubynxapi23"]
        value ? option_folder(Shellwords.split(value.to_s)) : nil
      rescue StandardError
        nil
      end

      def option_folder(words)
        words.reverse.find { |word| word.start_with?("#{OPTION}=") }&.delete_prefix("#{OPTION}=")
      end

      # A folder chosen for the build that the extension's run path lacks:
      # set after the gem was built, or dropped by a reinstall without it.
      def unapplied_setting
        return nil unless @extension && !gem_folders.empty?

        built = install_folders
        if bundler?
          folder = bundler_setting
          source = "the app's Bundler config gives build.rubynxapi23 #{OPTION}=#{folder}"
          pristine = %w[bundle pristine rubynxapi23]
        else
          folder = build_info_folder
          source = "RubyGems holds #{OPTION}=#{folder} for this gem"
          pristine = %w[gem pristine rubynxapi23]
        end
        return nil if folder.nil? || built.include?(File.expand_path(folder))

        Setting.new(source, folder, Doctor.line(*pristine))
      end

      def report_unapplied(setting)
        return unless setting

        say_wrapped("Build setting not applied: #{setting.source}, but the extension was built without it (its " \
                    "RUNPATH does not name #{setting.folder}).", 2, 0)
        say_todo("build the gem again with it: #{setting.pristine}", 2)
        say
      end
    end
  end
end
