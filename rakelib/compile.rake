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
