# frozen_string_literal: true

require "shellwords"

module Rubynxapi23
  class Doctor
    # Joins the words of a command that the report must not break across
    # lines, so that it can be copied as it is.
    KEEP = "\u00a0"

    def self.command(*words)
      words.join(KEEP)
    end

    # Marks a command the report gives on a line of its own, after "$ ",
    # for the user to run as it stands.
    LINE = "\u0001"

    def self.line(*words)
      LINE + command(*words)
    end

    # A path as a shell reads it, kept whole on its line.
    def self.arg(path)
      Shellwords.escape(path).tr(" ", KEEP)
    end
  end
end
