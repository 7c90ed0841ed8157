# frozen_string_literal: true

# examples/deploy/Dockerfile's steps, run in a Debian 12 chroot made with
# mmdebstrap from this machine's apt mirror (no Docker daemon is needed):
# a build context like a user's application is made, every step runs, and
# the image's command serves a chart. Needs root and the mirror; minutes,
# so it is no part of `rake test`.
DEPLOY_CACHE = File.join(Dir.home, ".cache/rubynxapi23/deploy")
DEPLOY_DIR = "#{BUILD}/deploy"

# The folder of gem files `bundle cache` writes for puma and nio4r, taken
# from GEM_FILES: RubyGems is not reached here, so without them the
# context's bundle holds rubynxapi23 alone and the image's command (Puma)
# is not run.
def deploy_gem_files
  dir = ENV.fetch("GEM_FILES", "")
  dir.empty? ? [] : Dir[File.join(File.expand_path(dir), "*.gem")]
end

def deploy_base_chroot
  require_relative "matrix/chroots"
  base = File.join(DEPLOY_CACHE, "bookworm")
  return base if File.exist?(File.join(base, ".complete"))

  building = "#{base}.building"
  rm_rf building
  mkdir_p DEPLOY_CACHE
  sh "mmdebstrap", "--variant=apt", "--skip=cleanup/apt/lists", "bookworm", building,
     "deb #{Chroots.mirror} bookworm main"
  touch File.join(building, ".complete")
  mv building, base
  base
end

# A user's application: the gems of its bundle in vendor/cache, the engine
# in vendor/nolvex (group-writable, as a checkout made with umask 002 has
# it), and a .bundle/config of the developer's that must not reach the image.
def deploy_context(context, gem_files)
  rm_rf context
  mkdir_p ["#{context}/vendor/cache", "#{context}/vendor/nolvex", "#{context}/.bundle"]
  cp "pkg/rubynxapi23-#{GEMSPEC.version}.gem", "#{context}/vendor/cache/"
  cp gem_files, "#{context}/vendor/cache/" unless gem_files.empty?
  cp DEMO_ENGINE, "#{context}/vendor/nolvex/libnolvex.so"
  chmod 0o664, "#{context}/vendor/nolvex/libnolvex.so"
  cp %w[examples/server/config.ru examples/server/chart_app.rb], context
  cp %w[examples/deploy/Dockerfile examples/deploy/.dockerignore], context
  File.write("#{context}/.bundle/config", "---\nBUNDLE_PATH: \"/nowhere\"\n")
  puma = gem_files.any? { |file| File.basename(file).start_with?("puma-") }
  File.write("#{context}/Gemfile", "source \"https://rubygems.org\"\ngem \"rubynxapi23\"\n#{'gem "puma"' if puma}\n")
  # Gemfile.lock as the developer's bundle install writes it (bundle lock
  # --local does not read vendor/cache), installed apart from the context.
  locking = { "BUNDLE_APP_CONFIG" => "#{DEPLOY_DIR}/lock/config", "BUNDLE_PATH" => "#{DEPLOY_DIR}/lock/gems" }
  locking = ENV.keys.grep(/\ABUNDLE_|\ARUBYOPT\z/).to_h { |key| [key, nil] }.merge(locking)
  rm_rf "#{DEPLOY_DIR}/lock"
  sh locking.transform_values { |value| value && File.expand_path(value) }, "bundle", "install", "--local",
     chdir: context
  puma
end

# Serves from the image as CMD says, on 127.0.0.1 and a port of the
# system's choosing instead of the image's 0.0.0.0:9292, asks for a chart,
# then stops it.
def deploy_serve(run)
  require "net/http"
  require "socket"
  port = TCPServer.open("127.0.0.1", 0) { |server| server.addr[1] }
  command = run.command.map { |word| word == "tcp://0.0.0.0:9292" ? "tcp://127.0.0.1:#{port}" : word }
  reader, writer = IO.pipe
  pid = Process.spawn(*run.command_line(command), out: writer, err: writer, pgroup: true)
  writer.close
  output = +""
  until output.include?("Use Ctrl-C to stop")
    line = reader.gets or abort("deploy: the image's command ended:\n#{output}")
    output << line
  end
  abort "deploy: not in production mode:\n#{output}" unless output.include?("Environment: production")
  response = Net::HTTP.get_response(URI("http://127.0.0.1:#{port}/chart?title=Sales&labels=Jan,Feb&values=120,95.5"))
  served = response.code == "200" && response.body.start_with?("<svg")
  abort "deploy: the chart was not served: #{response.code}" unless served
  puts "the image's command served a chart on 127.0.0.1:#{port} in production mode"
ensure
  if pid
    Process.kill("TERM", -pid)
    Process.wait(pid)
  end
end

namespace :deploy do
  desc "Run examples/deploy/Dockerfile's steps in a Debian 12 chroot (root, apt's mirror; " \
       "GEM_FILES=DIR: puma's and nio4r's gem files, to serve from the image too)"
  task dockerfile: [:gem, DEMO_ENGINE] do
    require_relative "deploy/dockerfile"
    require_relative "matrix/chroots"
    abort "deploy: needs root (chroot and mount)" unless Process.uid.zero?
    base = deploy_base_chroot
    root = File.expand_path("#{DEPLOY_DIR}/image")
    context = File.expand_path("#{DEPLOY_DIR}/context")
    puma = deploy_context(context, deploy_gem_files)
    rm_rf root
    sh "cp", "-a", base, root
    rm_f File.join(root, ".complete")
    cp "/etc/resolv.conf", File.join(root, "etc/resolv.conf") if File.exist?("/etc/resolv.conf")
    mounted = []
    begin
      Chroots.mount(mounted, "-t", "proc", "proc", File.join(root, "proc"))
      Chroots.mount(mounted, "--bind", "/dev", File.join(root, "dev"))
      run = DockerfileRun.new("#{context}/Dockerfile", context, root, $stdout)
      run.build
      engine = File.join(root, "opt/nolvex/lib/libnolvex.so")
      abort "deploy: the engine's mode is not 0644" unless (File.stat(engine).mode & 0o7777) == 0o644
      abort "deploy: the context's .bundle/config reached the image" if File.read(
        File.join(root, run.workdir, ".bundle/config")
      ).include?("/nowhere")
      abort "deploy: a second engine was left in the application" if File.exist?(
        File.join(root, run.workdir, "vendor/nolvex")
      )
      sh(*run.command_line(%w[bundle exec rubynxapi23 doctor]))
      puts "the doctor, as #{run.user} in the image: exit 0"
      if puma
        deploy_serve(run)
      else
        puts "not run: the image's command (no puma gem files; give GEM_FILES=DIR)"
      end
    ensure
      Chroots.unmount(mounted)
    end
  end
end
