# frozen_string_literal: true

require "stringio"
require "zlib"
require_relative "mach_o_file"

module Rubynxapi23
  # What the dynamic loader reads of a file before it maps it: the ELF
  # identification and header, then (for a 64-bit file) the dynamic section
  # and the symbol tables. Reads bytes only; never maps or runs the file.
  class ElfFile
    MACHINES = {
      3 => "x86 (32-bit)", 8 => "MIPS", 20 => "PowerPC (32-bit)", 21 => "PowerPC 64-bit", 22 => "IBM Z (s390x)",
      40 => "ARM (32-bit)", 62 => "x86-64", 183 => "AArch64", 243 => "RISC-V", 258 => "LoongArch"
    }.freeze
    ELF_MAGIC = "\x7FELF".b.freeze
    ARCHIVE_MAGIC = "!<arch>\n".b.freeze

    # What vendors ship an engine in, by the bytes each format begins with:
    # such a file renamed or saved as the engine still has to be unpacked.
    PACKAGES = [
      ["PK\x03\x04".b, "a zip archive"], ["\x1F\x8B".b, "a gzip-compressed file"],
      ["\xFD7zXZ\x00".b, "an xz-compressed file"], ["BZh".b, "a bzip2-compressed file"],
      ["\x28\xB5\x2F\xFD".b, "a zstd-compressed file"], ["7z\xBC\xAF\x27\x1C".b, "a 7-Zip archive"],
      ["Rar!\x1A\x07".b, "a RAR archive"]
    ].freeze
    TAR_MAGIC = "ustar".b.freeze
    TAR_MAGIC_AT = 257

    # The file types glibc refuses to load as a library.
    NOT_LIBRARY = {
      0 => "an ELF file of no type", 1 => "an object file (.o), not a shared library",
      2 => "a program, not a shared library", 4 => "a core dump"
    }.freeze

    SHT_SYMTAB = 2
    SHT_DYNAMIC = 6
    SHT_DYNSYM = 11
    DT_NEEDED = 1
    DT_SONAME = 14
    DT_RPATH = 15
    DT_RUNPATH = 29
    SHN_UNDEF = 0
    STB_LOCAL = 0
    STB_WEAK = 2

    SymbolEntry = Struct.new(:name, :defined, :binding, :visibility, :type) do
      def exported?
        defined && binding != STB_LOCAL && [0, 3].include?(visibility)
      end
    end

    class CutShort < StandardError; end

    # package: what kind of archive or compressed file it is, if one;
    # mach_o: the file read as macOS's, if it is one.
    attr_reader :path, :problem, :package, :mach_o, :bits, :machine, :little_endian, :type,
                :needed, :soname, :rpath, :runpath, :dynamic_symbols, :static_symbols

    def self.machine_name(number)
      MACHINES.fetch(number) { "machine number #{number}" }
    end

    def initialize(path)
      @path = path
      @needed = []
      @rpath = []
      @runpath = []
      @dynamic_symbols = []
      @static_symbols = []
      @bytes = File.binread(path)
      read
    rescue CutShort
      @problem = "an ELF file cut short (copy the vendor's file again)"
    rescue SystemCallError => e
      @problem = "cannot be read: #{e.class.new.message}"
    ensure
      @bytes = nil
    end

    def elf?
      !@bits.nil?
    end

    def machine_name
      self.class.machine_name(@machine)
    end

    # The name and properties of a symbol in the dynamic table, or nil.
    def dynamic_symbol(name)
      @dynamic_symbols.find { |symbol| symbol.name == name }
    end

    def static_symbol(name)
      @static_symbols.find { |symbol| symbol.name == name }
    end

    private

    def read
      return @problem = "an empty file, not a library" if @bytes.empty?
      return @problem = "an archive (a static library), not a shared library" if @bytes.start_with?(ARCHIVE_MAGIC)
      if (@package = package_kind)
        return @problem = "#{@package}, not a library: unpack it, and use the libnolvex.so it holds"
      end
      return mach_o_problem if MachOFile.mach_o?(@bytes)
      return @problem = "not an ELF file: #{describe_start}" unless @bytes.start_with?(ELF_MAGIC)

      raise CutShort if @bytes.bytesize < 20

      @bits = { 1 => 32, 2 => 64 }[@bytes.getbyte(4)]
      @little_endian = @bytes.getbyte(5) == 1
      return @problem = "an ELF file of unknown class #{@bytes.getbyte(4)}" unless @bits

      @type = half(16)
      @machine = half(18)
      read_sections if @bits == 64
    end

    def mach_o_problem
      @mach_o = MachOFile.new(@path, @bytes)
      @problem = @mach_o.problem || "a Mach-O file for macOS (#{@mach_o.describe}), not an ELF library for Linux"
    end

    def package_kind
      return "a tar archive" if @bytes.byteslice(TAR_MAGIC_AT, TAR_MAGIC.bytesize) == TAR_MAGIC

      kind = PACKAGES.find { |magic, _| @bytes.start_with?(magic) }&.last
      kind == "a gzip-compressed file" && gzipped_tar? ? "a gzip-compressed tar archive" : kind
    end

    # A .tar.gz shows its tar header once its first block is inflated.
    def gzipped_tar?
      start = Zlib::GzipReader.new(StringIO.new(@bytes)).read(TAR_MAGIC_AT + TAR_MAGIC.bytesize)
      start.to_s.byteslice(TAR_MAGIC_AT, TAR_MAGIC.bytesize) == TAR_MAGIC
    rescue Zlib::Error
      false
    end

    def describe_start
      start = @bytes.byteslice(0, 24)
      if start.force_encoding(Encoding::UTF_8).valid_encoding? && start.match?(/\A[[:print:]\t\r\n]*\z/)
        "it is text, beginning #{start.strip.inspect}"
      else
        "it begins with bytes #{@bytes.byteslice(0, 4).unpack1('H*')}"
      end
    end

    def bytes_at(offset, length)
      raise CutShort if offset.negative? || offset + length > @bytes.bytesize

      @bytes.byteslice(offset, length)
    end

    def half(offset)
      bytes_at(offset, 2).unpack1(@little_endian ? "S<" : "S>")
    end

    def word(offset)
      bytes_at(offset, 4).unpack1(@little_endian ? "L<" : "L>")
    end

    def xword(offset)
      bytes_at(offset, 8).unpack1(@little_endian ? "Q<" : "Q>")
    end

    Section = Struct.new(:type, :offset, :bytesize, :link, :entry_size)

    def read_sections
      section_offset = xword(40)
      entry_size = half(58)
      count = half(60)
      sections = Array.new(count) do |i|
        base = section_offset + (i * entry_size)
        Section.new(word(base + 4), xword(base + 24), xword(base + 32), word(base + 40), xword(base + 56))
      end
      sections.each do |section|
        case section.type
        when SHT_DYNAMIC then read_dynamic(section, sections[section.link])
        when SHT_DYNSYM then @dynamic_symbols = read_symbols(section, sections[section.link])
        when SHT_SYMTAB then @static_symbols = read_symbols(section, sections[section.link])
        end
      end
    end

    def string_at(table, offset)
      raise CutShort unless table && offset < table.bytesize

      start = table.offset + offset
      finish = @bytes.index("\0", start) or raise CutShort
      @bytes.byteslice(start, finish - start)
    end

    def read_dynamic(section, strings)
      (section.bytesize / 16).times do |i|
        tag = xword(section.offset + (i * 16))
        value = xword(section.offset + (i * 16) + 8)
        case tag
        when 0 then break
        when DT_NEEDED then @needed << string_at(strings, value)
        when DT_SONAME then @soname = string_at(strings, value)
        when DT_RPATH then @rpath.concat(string_at(strings, value).split(":"))
        when DT_RUNPATH then @runpath.concat(string_at(strings, value).split(":"))
        end
      end
    end

    def read_symbols(section, strings)
      return [] if section.entry_size.zero?

      Array.new(section.bytesize / section.entry_size) do |i|
        base = section.offset + (i * section.entry_size)
        info = bytes_at(base + 4, 1).ord
        SymbolEntry.new(string_at(strings, word(base)), half(base + 6) != SHN_UNDEF, info >> 4,
                        bytes_at(base + 5, 1).ord & 3, info & 0xF)
      end
    end
  end
end
