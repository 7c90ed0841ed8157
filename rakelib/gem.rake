# frozen_string_literal: true

desc "Build the gem (sources only: no engine is packaged)"
task :gem do
  mkdir_p "pkg"
  sh "gem", "build", "rubynxapi23.gemspec", "--output", "pkg/rubynxapi23-#{GEMSPEC.version}.gem"
end
