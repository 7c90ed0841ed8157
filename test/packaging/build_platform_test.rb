# frozen_string_literal: true

require "test_helper"
require "open3"
require "tmpdir"
require_relative "../../ext/rubynxapi23/build_platform"

# What extconf.rb does per platform, asked for Linux and for macOS on this
# machine; the definition macOS gets is compiled here through make and the
# shell, as the Makefile hands it on, and must reach the loader unchanged.
class BuildPlatformTest < Minitest::Test
  # [target_os as RbConfig gives it, macOS?]
  PLATFORMS = [["linux", false], ["linux-gnu", false], ["darwin19", true], ["darwin24.1.0", true]].freeze

  def test_each_platform_reaches_the_engine_folder_its_own_way
    PLATFORMS.each do |os, macos|
      flags = BuildPlatform.engine_folder_flags(os, "/opt/nolvex/lib")
      if macos
        assert_equal({ ldflags: [], defines: ['-DRUBYNXAPI23_ENGINE_FOLDER\=\"/opt/nolvex/lib\"'] }, flags, os)
      else
        # Written as RUNPATH, which LD_LIBRARY_PATH precedes.
        assert_equal({ ldflags: ["-Wl,-rpath,/opt/nolvex/lib", "-Wl,--enable-new-dtags"], defines: [] }, flags, os)
      end
      assert_equal(macos ? [] : ["-D_GNU_SOURCE"], BuildPlatform.loader_defines(os), os)
      # Only a run path is split at colons.
      refusal = BuildPlatform.folder_refusal(os, "/opt/a:b")
      if macos
        assert_nil BuildPlatform.loader_library(os), os
        assert_nil refusal, os
      else
        assert_equal "dl", BuildPlatform.loader_library(os), os
        assert_equal "--with-nolvex-dir=/opt/a:b: a run path cannot hold a colon", refusal, os
      end
      assert_nil BuildPlatform.folder_refusal(os, "/opt/nolvex/lib"), os
    end
  end

  FOLDERS = ["/opt/nolvex", "/srv/my engines/lib", "/opt/$HOME/$(CC)/`id`", "/opt/#1 \"quoted\" 'single'",
             "/opt/back\\slash\\n", "/opt/naïve/日本", "/opt/a:b;c&d|e>f"].freeze

  def test_the_folder_reaches_the_compiler_through_make_and_the_shell_unchanged
    Dir.mktmpdir("rubynxapi23-folder") do |dir|
      File.write(File.join(dir, "folder.c"), <<~C)
        #include <stdio.h>
        int main(void) { fputs(RUBYNXAPI23_ENGINE_FOLDER, stdout); return 0; }
      C
      FOLDERS.each do |folder|
        define = BuildPlatform.engine_folder_flags("darwin23", folder)[:defines].first
        # As mkmf writes $defs into the Makefile, and its recipe runs them.
        File.write(File.join(dir, "Makefile"), "CPPFLAGS = #{define}\nfolder: folder.c\n" \
                                               "\t#{ENV.fetch('CC', 'cc')} $(CPPFLAGS) -o $@ folder.c\n")
        FileUtils.rm_f(File.join(dir, "folder"))
        # The compiler and the program are not ours to check.
        out, status = Open3.capture2e(Staging::UNCHECKED, "make", "-s", chdir: dir)
        assert status.success?, "#{folder}: #{out}"
        printed, = Open3.capture2(Staging::UNCHECKED, File.join(dir, "folder"))
        assert_equal folder.b, printed.b
      end
    end
  end
end
