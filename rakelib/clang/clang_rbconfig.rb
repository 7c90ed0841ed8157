# frozen_string_literal: true

# Loaded before extconf.rb (ruby -r): mkmf then writes the Makefile, and
# runs its checks, with clang in place of the compilers this Ruby was built
# with, and with every other flag as extconf.rb chooses it.
require "rbconfig"

{ "CC" => "RUBYNXAPI23_CLANG_CC", "CXX" => "RUBYNXAPI23_CLANG_CXX" }.each do |key, variable|
  RbConfig.fire_update!(key, ENV.fetch(variable))
end
RbConfig.fire_update!("CPP", "$(CC) -E")
