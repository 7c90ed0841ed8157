# frozen_string_literal: true

require "test_helper"
require "net/http"

# The example servers as the README starts them, one command each: each
# says where it listens, draws a chart, and on Ctrl-C stops with status 0
# and no backtrace.
class ServerTest < Minitest::Test
  SERVERS = {
    "thread_server.rb" => "puma",
    "fiber_server.rb" => "async/http/server"
  }.freeze
  URL = %r{Listening on (http://127\.0\.0\.1:\d+)}.freeze
  BACKTRACE = /\.rb:\d+:in /.freeze

  def setup
    @dir = Staging.stage(Dir.mktmpdir("rubynxapi23-server"), engine: "demo")
  end

  def teardown
    FileUtils.rm_rf(@dir)
  end

  # The servers' gems, as the machine has them: outside any bundle, whose
  # groups may leave them out.
  def unbundled(&block)
    defined?(Bundler) ? Bundler.with_unbundled_env(&block) : yield
  end

  def test_each_server_listens_where_it_says_draws_and_stops_cleanly_on_ctrl_c
    SERVERS.each do |script, library|
      unless unbundled { system(RbConfig.ruby, "-e", "require #{library.dump}", err: File::NULL) }
        warn "skipped #{script}: #{library} does not load here"
        next
      end
      output, status = serve(File.join(Staging::ROOT, "examples/server", script)) do |url|
        response = Net::HTTP.get_response(URI("#{url}/chart?title=Sales&labels=Jan,Feb&values=120,95.5"))
        assert_equal "200", response.code, script
        assert response.body.start_with?("<svg"), script
      end
      assert status.success?, "#{script} exited with #{status.inspect}:\n#{output}"
      refute_match BACKTRACE, output, script
    end
  end

  # Starts the server on a port of the system's choosing, waits for the URL
  # it prints, yields it, then sends it what Ctrl-C sends and waits for it
  # to end. Returns everything it printed and its status.
  def serve(script)
    reader, writer = IO.pipe
    pid = unbundled do
      Process.spawn({ "RUBYLIB" => @dir, "PORT" => "0" }, RbConfig.ruby, "-w", script, out: writer, err: writer)
    end
    writer.close
    output = +""
    url = nil
    while (line = reader.gets)
      output << line
      break if (url = line[URL, 1])
    end
    flunk "#{File.basename(script)} printed no URL:\n#{output}" unless url
    begin
      yield url
    ensure
      Process.kill("INT", pid)
      _, status = Process.wait2(pid)
      output << reader.read
      reader.close
    end
    [output, status]
  end
end
