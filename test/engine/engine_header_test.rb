# frozen_string_literal: true

require "test_helper"
require_relative "../support/engine"
require "open3"
require_relative "../../lib/rubynxapi23/elf_file"

# The engine writer's header as engine writers use it: alone (no Ruby
# header on the include path), in C99 and in C++17, with every warning an
# error, in an engine built with hidden visibility; runMethod must still
# leave the library under its plain C name, as the loader's symbol table
# (read by the doctor's own ELF reader) shows it.
class EngineHeaderTest < Minitest::Test
  HEADER_DIR = File.join(Staging::ROOT, "ext/rubynxapi23/include")
  STT_FUNC = 2

  ENGINE = <<~C
    #include "nolvex_engine.h"

    /* Every slot, with the types its prototype gives. */
    NOLVEX_EXPORT int32_t runMethod(const NolvexCallbackTable* table, int32_t argc, NolvexValue* argv,
                                    NolvexValue* result, char* message) {
        double d = 0;
        int32_t i = 0;
        char* text = 0;
        char** texts = 0;
        double* doubles = 0;
        int32_t* ints = 0;
        int32_t n = 0;
        if (argc < 1) {
            message[NOLVEX_MESSAGE_SIZE - 1] = 0;
            return NOLVEX_FAILURE;
        }
        if (table->toDouble(argv[0], &d) && table->toInt(argv[0], &i) && table->toBool(argv[0], &i) &&
            table->toText(argv[0], &text) && table->toTextArray(argv[0], &texts, &n) &&
            table->toDoubleArray(argv[0], &doubles, &n) && table->toIntArray(argv[0], &ints, &n)) {
            table->freeText(text);
            table->freeTextArray(texts, n);
            table->freeDoubleArray(doubles);
            table->freeIntArray(ints);
        }
        return table->fromDouble(d, result) && table->fromInt(i, result) && table->fromBool(i, result) &&
                       table->fromText("", result) && table->fromBytes("", 0, result) &&
                       table->fromDoubleArray(&d, 1, result)
                   ? NOLVEX_SUCCESS
                   : NOLVEX_FAILURE;
    }
  C

  LANGUAGES = {
    "C99" => [ENV.fetch("CC", "cc"), "c", %w[-std=c99 -Wmissing-prototypes -Wstrict-prototypes]],
    "C++17" => [ENV.fetch("CXX", "c++"), "cpp", %w[-std=c++17 -Wmissing-declarations]]
  }.freeze

  def test_compiles_without_warnings_and_exports_run_method_by_its_c_name
    Dir.mktmpdir("rubynxapi23-header") do |dir|
      LANGUAGES.each do |language, (compiler, extension, flags)|
        source = File.join(dir, "engine.#{extension}")
        library = File.join(dir, "lib#{extension}.so")
        File.write(source, ENGINE)
        # Not the checker's preload: it would report the compiler's own leaks.
        command = [compiler, *flags, "-Wall", "-Wextra", "-pedantic", "-Werror", "-fPIC", "-shared",
                   "-fvisibility=hidden", "-I", HEADER_DIR, "-o", library, source]
        out, status = Open3.capture2e({ "LD_PRELOAD" => nil }, *command)
        assert status.success?, "#{language}: #{out}"
        assert_empty out, language
        elf = Rubynxapi23::ElfFile.new(library)
        assert_nil elf.problem, language
        symbol = elf.dynamic_symbol("runMethod")
        assert symbol&.exported?, "#{language}: runMethod is not exported by its C name: " \
                                  "#{elf.dynamic_symbols.select(&:exported?).map(&:name)}"
        assert_equal STT_FUNC, symbol.type, language
      end
    end
  end

  # What the preprocessor makes of the header, as an engine's build sees it.
  def test_the_header_names_the_interface_version_the_extension_publishes
    out, status = Open3.capture2e({ "LD_PRELOAD" => nil }, ENV.fetch("CC", "cc"), "-E", "-dM", "-x", "c",
                                  File.join(HEADER_DIR, "nolvex_engine.h"))
    assert status.success?, out
    version = %w[MAJOR MINOR].map { |part| out[/^#define NOLVEX_INTERFACE_#{part} (\d+)$/, 1] }
    assert_equal [RubyNxApi::MajorVer.to_s, RubyNxApi::MinorVer.to_s], version
  end
end
