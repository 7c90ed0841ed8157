# frozen_string_literal: true

require "etc"
require "open3"
require_relative "macos/tools"

# The extension built with clang, as with g++: extconf.rb's own flags, and
# not one warning. Written anew each time, so every source is compiled.
CLANG_BUILD = "tmp/clang"

desc "Build the extension with clang++ and extconf.rb's flags; fail on any warning"
task "compile:clang" do
  tools, missing = DarwinTools.all("clang", "clang++")
  abort "compile:clang: #{missing.join(', ')} missing: bin/setup --all installs clang" unless tools
  rm_rf CLANG_BUILD
  mkdir_p CLANG_BUILD
  env = { "RUBYNXAPI23_CLANG_CC" => tools.fetch("clang"), "RUBYNXAPI23_CLANG_CXX" => tools.fetch("clang++") }
  prelude = File.join(__dir__, "clang", "clang_rbconfig.rb")
  output = []
  [[RbConfig.ruby, "-r#{prelude}", File.join(ROOT, "ext/rubynxapi23/extconf.rb")],
   ["make", "V=1", "-j#{Etc.nprocessors}"]].each do |command|
    out, status = Open3.capture2e(env, *command, chdir: CLANG_BUILD)
    puts out
    abort "compile:clang: #{command.first(3).join(' ')} failed" unless status.success?
    output << out
  end
  warnings = output.last.lines.grep(/\bwarning\b/i)
  abort "compile:clang: #{warnings.size} warnings:\n#{warnings.join}" unless warnings.empty?

  library = "#{CLANG_BUILD}/rubynxapi23.#{RbConfig::CONFIG['DLEXT']}"
  exported = Open3.capture2("nm", "-D", "--defined-only", library).first.lines.map { |line| line.split.last }
  unless exported == ["Init_rubynxapi23"]
    abort "compile:clang: exports #{exported.join(', ')}, not Init_rubynxapi23 alone"
  end
  puts "compile:clang: no warnings, and only Init_rubynxapi23 exported"
end
