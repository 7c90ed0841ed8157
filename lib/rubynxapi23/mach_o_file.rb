# frozen_string_literal: true

module Rubynxapi23
  # What macOS's loader reads of a file before it maps it: the Mach-O
  # header (processor, 32 or 64 bits, byte order, file type), or the
  # universal ("fat") header and each processor's slice, then a slice's
  # load commands and symbol table. Reads bytes only; never maps or runs
  # the file.
  class MachOFile
    CPU_64 = 0x0100_0000
    CPU_64_32 = 0x0200_0000
    CPUS = {
      7 => "x86 (32-bit)", 7 | CPU_64 => "x86-64", 12 => "ARM (32-bit)", 12 | CPU_64 => "ARM64",
      12 | CPU_64_32 => "ARM64 (32-bit pointers)", 18 => "PowerPC (32-bit)", 18 | CPU_64 => "PowerPC 64-bit"
    }.freeze
    # The four bytes a thin file starts with: bits and byte order.
    THIN = {
      "\xCE\xFA\xED\xFE".b => [32, true], "\xCF\xFA\xED\xFE".b => [64, true],
      "\xFE\xED\xFA\xCE".b => [32, false], "\xFE\xED\xFA\xCF".b => [64, false]
    }.freeze
    # A universal file's header is big-endian, with 32- or 64-bit offsets.
    FAT = { "\xCA\xFE\xBA\xBE".b => 20, "\xCA\xFE\xBA\xBF".b => 32 }.freeze
    # Java's class files start with the same bytes as a universal file,
    # followed by their version, which no count of slices comes near.
    MOST_SLICES = 30

    MH_DYLIB = 6
    MH_BUNDLE = 8

    # The load commands read: the symbol table, the libraries needed
    # (plain, weak or re-exported), the library's own name, run paths and
    # the platform.
    LC_SYMTAB = 0x2
    LC_DYLIBS = [0xC, 0x8000_0018, 0x8000_001F].freeze
    LC_ID_DYLIB = 0xD
    LC_RPATH = 0x8000_001C
    LC_BUILD_VERSION = 0x32
    PLATFORMS = { 1 => "macOS", 2 => "iOS", 3 => "tvOS", 4 => "watchOS", 6 => "Mac Catalyst" }.freeze

    N_STAB = 0xE0
    N_PEXT = 0x10
    N_TYPE = 0x0E
    N_EXT = 0x01
    N_UNDF = 0x0
    # The library ordinal of an undefined symbol that the loader looks up
    # in every image loaded (-undefined dynamic_lookup).
    DYNAMIC_LOOKUP = 0xFE

    # defined: has a value in this file; exported: others can bind to it;
    # from: for an undefined one, the ordinal of the library it is bound
    # to (DYNAMIC_LOOKUP: any).
    SymbolEntry = Struct.new(:name, :defined, :exported, :from)

    # One processor's image: a thin file is one, a universal file holds
    # several.
    class Slice
      attr_reader :bits, :little_endian, :cpu, :type, :dependencies, :rpaths, :install_name, :platform,
                  :minimum_os, :symbols

      def initialize(bytes, offset, bits, little_endian)
        @bytes = bytes
        @base = offset
        @bits = bits
        @little_endian = little_endian
        @dependencies = []
        @rpaths = []
        @symbols = []
        read_header
      end

      def cpu_name
        MachOFile.cpu_name(@cpu)
      end

      def symbol(name)
        @symbols.find { |symbol| symbol.name == name }
      end

      private

      def word(offset)
        bytes_at(offset, 4).unpack1(@little_endian ? "L<" : "L>")
      end

      def bytes_at(offset, length)
        start = @base + offset
        raise CutShort if offset.negative? || start + length > @bytes.bytesize

        @bytes.byteslice(start, length)
      end

      def c_string(offset, limit = nil)
        finish = @bytes.index("\0", @base + offset) or raise CutShort
        finish = [finish, @base + limit].min if limit
        raise CutShort if finish < @base + offset

        @bytes.byteslice(@base + offset, finish - @base - offset)
      end

      def read_header
        @cpu = word(4)
        @type = word(12)
        count = word(16)
        at = @bits == 64 ? 32 : 28
        count.times do
          command = word(at)
          size = word(at + 4)
          raise CutShort if size < 8

          read_command(command, at, size)
          at += size
        end
      end

      def read_command(command, at, size)
        case command
        when *LC_DYLIBS then @dependencies << command_text(at, size)
        when LC_ID_DYLIB then @install_name = command_text(at, size)
        when LC_RPATH then @rpaths << command_text(at, size)
        when LC_BUILD_VERSION
          @platform = PLATFORMS.fetch(word(at + 8)) { "platform #{word(at + 8)}" }
          version = word(at + 12)
          @minimum_os = "#{version >> 16}.#{(version >> 8) & 0xFF}"
        when LC_SYMTAB then read_symbols(word(at + 8), word(at + 12), word(at + 16))
        end
      end

      # The text a dylib or run path command holds, at the offset its
      # third word gives, within the command.
      def command_text(at, size)
        c_string(at + word(at + 8), at + size)
      end

      def read_symbols(offset, count, strings)
        size = @bits == 64 ? 16 : 12
        @symbols = Array.new(count) do |i|
          entry = offset + (i * size)
          kind = bytes_at(entry + 4, 1).ord
          description = bytes_at(entry + 6, 2).unpack1(@little_endian ? "S<" : "S>")
          next nil if kind & N_STAB != 0

          defined = kind & N_TYPE != N_UNDF
          external = kind & N_EXT != 0
          SymbolEntry.new(c_string(strings + word(entry)), defined, defined && external && (kind & N_PEXT).zero?,
                          defined ? nil : description >> 8)
        end.compact
      end
    end

    class CutShort < StandardError; end

    attr_reader :path, :problem, :slices

    def self.cpu_name(number)
      CPUS.fetch(number) { "processor number #{number}" }
    end

    # Whether bytes start as a Mach-O file, thin or universal.
    def self.mach_o?(bytes)
      start = bytes.byteslice(0, 4)
      THIN.key?(start) || (FAT.key?(start) && bytes.bytesize >= 8 &&
                           bytes.byteslice(4, 4).unpack1("N").between?(1, MOST_SLICES))
    end

    def initialize(path, bytes = nil)
      @path = path
      @slices = []
      @universal = false
      bytes ||= File.binread(path)
      read(bytes)
    rescue CutShort
      @problem = "a Mach-O file cut short (copy the vendor's file again)"
    rescue SystemCallError => e
      @problem = "cannot be read: #{e.class.new.message}"
    end

    def universal?
      @universal
    end

    # The slice for a processor, or nil.
    def slice_for(cpu)
      @slices.find { |slice| slice.cpu == cpu }
    end

    # "64-bit x86-64", or for a universal file "universal: x86-64 and ARM64".
    def describe
      names = @slices.map { |slice| "#{slice.bits}-bit #{slice.cpu_name}" }
      return names.first.to_s unless universal?

      "universal: #{names.size > 1 ? "#{names[0..-2].join(', ')} and #{names.last}" : names.first}"
    end

    private

    def read(bytes)
      start = bytes.byteslice(0, 4).to_s
      if (entry_size = FAT[start])
        @universal = true
        read_fat(bytes, entry_size)
      elsif (bits, little = THIN[start])
        @slices << Slice.new(bytes, 0, bits, little)
      else
        @problem = "not a Mach-O file"
      end
    end

    def read_fat(bytes, entry_size)
      raise CutShort if bytes.bytesize < 8

      count = bytes.byteslice(4, 4).unpack1("N")
      raise CutShort if bytes.bytesize < 8 + (count * entry_size)

      count.times do |i|
        entry = bytes.byteslice(8 + (i * entry_size), entry_size)
        offset = entry_size == 20 ? entry.unpack1("@8N") : entry.unpack1("@8Q>")
        start = bytes.byteslice(offset, 4).to_s
        bits, little = THIN[start]
        raise CutShort unless bits

        @slices << Slice.new(bytes, offset, bits, little)
      end
    end
  end
end
