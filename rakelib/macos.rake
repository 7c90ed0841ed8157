# frozen_string_literal: true

# The extension for macOS, its reference platform, cross-compiled here for
# both processors and checked; the machinery is in rakelib/macos/.
desc "Build the extension for x86-64 and ARM64 macOS against Ruby 2.6's and 4.0's headers and check each bundle " \
     "(Zig from npm, headers kept in RUBYNXAPI23_MACOS_CACHE)"
task "compile:macos" do
  sh RbConfig.ruby, File.join(__dir__, "macos", "build.rb"), *ENV.fetch("MACOS_TARBALLS", "").split
end
