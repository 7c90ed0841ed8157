# frozen_string_literal: true

require "etc"

module Rubynxapi23
  class Doctor
    # The engine runs with the rights of every process that loads it:
    # whoever can change the file, or a folder on its way to it, can run
    # code as that process. Only root and the user the program runs as may.
    module Safety
      Hazard = Struct.new(:path, :words, :todo)

      WHO = { 0o020 => "its group", 0o002 => "others", 0o022 => "its group and others" }.freeze

      private

      # What makes the engine at path unsafe, and, for places looked at
      # before it, what would let someone put a file there that loads first.
      def hazards(path, earlier = [])
        checked = {}
        found = chain(path).map { |entry| hazard(entry, checked, nil) }.compact
        earlier.each do |candidate|
          entries = chain(candidate.path)
          # Where no file is yet, a sticky bit does not stop anyone adding one.
          open = File.exist?(candidate.path) ? nil : entries.first
          entries.each do |entry|
            found << hazard(entry, checked, "looked at before the engine: a file put there would load in its place",
                            plantable: entry == open)
          end
        end
        found.compact
      end

      # The path and every folder above it, as written and as resolved
      # through symbolic links; for a place with no file yet, from the
      # nearest folder that exists.
      def chain(path)
        [File.expand_path(path, @process.folder || Dir.pwd), real(path)].uniq.flat_map do |start|
          start = File.dirname(start) until File.exist?(start) || File.symlink?(start) || start == "/"
          entries = [start]
          entries << (start = File.dirname(start)) until start == "/"
          entries
        end.uniq
      end

      def hazard(entry, checked, why, plantable: false)
        return if checked.key?(entry)

        checked[entry] = true
        stat = File.lstat(entry)
        return if stat.symlink?

        words = hazard_words(stat, plantable)
        words && Hazard.new(entry, [words, why].compact.join("; "), hazard_todo(entry, stat, plantable))
      rescue SystemCallError
        nil
      end

      def hazard_words(stat, plantable)
        kind = stat.directory? ? "folder" : "file"
        reasons = []
        if open_to_others?(stat, plantable)
          reasons << "#{WHO.fetch(stat.mode & 0o022)} can write this #{kind}" \
                     "#{stat.directory? ? ' (it has no sticky bit): they can put another file in its place' : ''}"
        end
        unless trusted_owner?(stat.uid)
          runner = judged_uid.zero? ? "not root" : "neither root nor #{user_words(judged_uid)}"
          reasons << "this #{kind} is owned by #{user_words(stat.uid)}, #{runner} (who runs the program): " \
                     "that user can change it"
        end
        reasons.empty? ? nil : reasons.join("; ")
      end

      # A folder with the sticky bit lets others add files, but not replace
      # or remove those of root or the owner.
      def open_to_others?(stat, plantable)
        (stat.mode & 0o022).nonzero? && (plantable || !(stat.directory? && stat.sticky?))
      end

      def hazard_todo(entry, stat, plantable)
        commands = []
        who = { 0o020 => "g", 0o002 => "o", 0o022 => "go" }.fetch(stat.mode & 0o022, nil)
        commands << Doctor.command("chmod", "#{who}-w", Doctor.arg(entry)) if open_to_others?(stat, plantable)
        commands << Doctor.command("chown", "root", Doctor.arg(entry)) unless trusted_owner?(stat.uid)
        commands.join(" and ")
      end

      def trusted_owner?(uid)
        uid.zero? || uid == judged_uid
      end

      def judged_uid
        @process.uid || Process.euid
      end

      # "the user nobody": a bare name such as nobody reads as "no one".
      def user_words(uid)
        "the user #{Etc.getpwuid(uid).name}"
      rescue ArgumentError
        "user #{uid}"
      end

      def report_safety(found)
        say
        if found.empty?
          who = judged_uid.zero? ? "root" : "root and #{user_words(judged_uid)}"
          say_wrapped("Safety: only #{who} can change the engine and the folders above it.", 2, 0)
          return
        end
        say "Not safe: the engine runs with the rights of the program that loads it, and"
        found.each do |hazard|
          say "   -  #{hazard.path}"
          say_wrapped(hazard.words, 7)
          say_todo(hazard.todo, 7)
        end
      end
    end
  end
end
