# frozen_string_literal: true

module Rubynxapi23
  class Doctor
    # What /proc tells of a process (this one, or another by its pid): the
    # files it has mapped, the environment it started with, its user and
    # folder. Every reader gives nil or [] where /proc does not answer.
    class ProcessImage
      # One mapped file: its path as the kernel shows it, the device and
      # inode it was mapped from, and the address range of one mapping.
      Mapping = Struct.new(:path, :device, :inode, :range) do
        # The kernel marks a mapped file that was removed or renamed over.
        def deleted?
          path.end_with?(" (deleted)")
        end

        def file
          path.sub(/ \(deleted\)\z/, "")
        end
      end

      attr_reader :pid

      def initialize(pid = nil)
        @pid = pid
        @proc = "/proc/#{pid || 'self'}"
      end

      def self?
        @pid.nil?
      end

      # Whether this system has /proc at all (macOS has none).
      def self.proc?(root = "/proc/self")
        File.directory?(root)
      end

      def maps
        "#{@proc}/maps"
      end

      # Every mapped file, once, in the order first mapped.
      def mappings
        @mappings ||= File.foreach(maps).map do |line|
          range, _, _, device, inode, path = line.split(" ", 6)
          path = path.to_s.strip
          next unless path.start_with?("/")

          major, minor = device.split(":").map { |part| part.to_i(16) }
          Mapping.new(path, [major, minor], inode.to_i, range)
        end.compact.uniq(&:path)
      rescue SystemCallError
        @mappings = []
      end

      def readable?
        File.readable?(maps) && !mappings.empty?
      end

      def engine
        mappings.find { |mapping| File.basename(mapping.file) == ENGINE }
      end

      def extension
        mappings.find { |mapping| File.basename(mapping.file).start_with?("rubynxapi23.") }&.file
      end

      # The mapped files that exist, as a dependency would name them.
      def loaded_files
        mappings.map(&:path).select { |path| File.file?(path) }
      end

      # The environment the process started with: what the loader read.
      # Changing ENV later changes this process's copy only, not the one
      # the loader took its LD_LIBRARY_PATH from.
      def start_environment
        @start_environment ||= File.binread("#{@proc}/environ").split("\0").each_with_object({}) do |entry, env|
          name, value = entry.split("=", 2)
          env[name] = value.to_s if name && !env.key?(name)
        end
      rescue SystemCallError
        nil
      end

      def program
        File.realpath("#{@proc}/exe")
      rescue SystemCallError
        nil
      end

      def folder
        File.readlink("#{@proc}/cwd")
      rescue SystemCallError
        self? ? Dir.pwd : nil
      end

      # The effective user the process runs as.
      def uid
        return Process.euid if self?

        File.foreach("#{@proc}/status").find { |line| line.start_with?("Uid:") }&.split&.fetch(2)&.to_i
      rescue SystemCallError
        nil
      end

      # Whether the file at the mapping's path is still the one mapped. The
      # link in map_files/ names the very file mapped; where it cannot be
      # read, the device and inode of the memory map stand in (an overlay
      # file system may show other numbers there than stat does).
      def same_file_on_disk?(mapping)
        return false if mapping.deleted?

        disk = File.stat(mapping.file)
        mapped = mapped_stat(mapping)
        return disk.dev == mapped.dev && disk.ino == mapped.ino if mapped

        mapping.device == [disk.dev_major, disk.dev_minor] && disk.ino == mapping.inode
      rescue SystemCallError
        false
      end

      private

      def mapped_stat(mapping)
        File.stat("#{@proc}/map_files/#{mapping.range}")
      rescue SystemCallError
        nil
      end
    end
  end
end
