# frozen_string_literal: true

# The extension, built by rake-compiler into lib/ (a sanitized build into
# tmp/asan/lib).
require "rake/extensiontask"

extension_task = Rake::ExtensionTask.new("rubynxapi23", GEMSPEC) do |ext|
  ext.lib_dir = LIB_DIR
  ext.tmp_dir = "#{BUILD}/ext"
end
# extconf.rb lists the sources it finds: a file added to or removed from a
# source folder changes the folder, which must write the Makefile anew.
file "#{extension_task.tmp_dir}/#{extension_task.platform}/rubynxapi23/#{RUBY_VERSION}/Makefile" =>
     FileList["ext/rubynxapi23", "ext/rubynxapi23/*/"]

# The extension as macOS builds it with --with-nolvex-dir: told the folder,
# which it opens the engine in after the one beside it and before the bare
# name's search. Made here from the same objects, the loader's compiled
# anew with the definition a Mac's Makefile gets, so that the tests see that
# order on Linux (test/engine/engine_folder_order_test.rb).
require_relative "../ext/rubynxapi23/build_platform"

EXTENSION_BUILD = "#{extension_task.tmp_dir}/#{extension_task.platform}/rubynxapi23/#{RUBY_VERSION}"
# Beside the build it copies: the Makefile's paths are relative.
FOLDER_BUILD = "#{EXTENSION_BUILD}-engine-folder"
FOLDER_EXTENSION = "#{FOLDER_BUILD}/rubynxapi23.#{RbConfig::CONFIG['DLEXT']}"
ENGINE_FOLDER = File.join(ROOT, BUILD, "engine_folder", "engines")

file FOLDER_EXTENSION => [EXTENSION, __FILE__] do
  rm_rf FOLDER_BUILD
  cp_r EXTENSION_BUILD, FOLDER_BUILD
  rm_f ["#{FOLDER_BUILD}/engine_loader.o", FOLDER_EXTENSION]
  defines = BuildPlatform.engine_folder_flags("darwin", ENGINE_FOLDER)[:defines]
  sh "make", "-C", FOLDER_BUILD, "DEFS=#{defines.join(' ')}"
end
task "test:prepare" => FOLDER_EXTENSION
