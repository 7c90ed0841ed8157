# frozen_string_literal: true

Gem::Specification.new do |spec|
  spec.name = "rubynxapi23"
  spec.version = "5.0.0"
  spec.summary = "Ruby front end of the Nolvex chart engine"
  spec.description = <<~TEXT.tr("\n", " ").strip
    A native extension that loads the Nolvex chart engine (libnolvex.so) and
    forwards RubyNxApi.callMethod to it, with exact, leak-free conversions
    between Ruby values and the engine's doubles, 32-bit integers, texts and arrays.
  TEXT
  spec.authors = ["Nolvex"]
  spec.license = "MIT"
  # Built and tested on 2.7, 3.1, 3.3, 3.4 and 4.0 on x86-64, and 3.1 on
  # aarch64 (rake test:matrix).
  spec.required_ruby_version = ">= 2.6"

  # What builds the extension, the engine writer's header and guide (under
  # ext/), the doctor, the examples the README runs and the deployment
  # recipes: no engine of any kind travels in the gem, not even the
  # demonstration engine's source, so none can be mistaken for the product.
  spec.files = Dir["ext/rubynxapi23/**/*.{rb,cpp,h}", "ext/rubynxapi23/include/*.md", "lib/rubynxapi23/*.rb",
                   "exe/*", "sig/*.rbs", "README.md", "CHANGELOG.md", "LICENSE", "docs/*.md",
                   "examples/*.rb", "examples/server/{chart_app,thread_server,fiber_server}.rb",
                   "examples/server/config.ru", "examples/deploy/{*,.dockerignore}"]
  spec.bindir = "exe"
  spec.executables = ["rubynxapi23"]
  spec.extensions = ["ext/rubynxapi23/extconf.rb"]
  spec.require_paths = ["lib"]
  spec.metadata["rubygems_mfa_required"] = "true"
end
