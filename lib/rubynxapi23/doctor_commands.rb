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

    # A path as a shell reads it, kept whole on its line.
    def self.arg(path)
      Shellwords.escape(path).tr(" ", KEEP)
    end
  end
end
