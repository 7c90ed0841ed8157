# frozen_string_literal: true

require "test_helper"
require "net/http"

# The example servers as the README starts them, one command each: each
# says where it listens, draws a chart, and on Ctrl-C stops with status 0
# and no backtrace.
class ServerTest < Minitest::Test
  # Each with what it requires beyond the standard library.
  SERVERS = {
    "thread_server.rb" => %w[puma puma/configuration puma/launcher],
    "fiber_server.rb" => %w[async async/http/server async/http/endpoint async/io/shared_endpoint]
  }.freeze
  # Puma before 5 names the scheme tcp://.
  URL = %r{Listening on (?:http|tcp)://(127\.0\.0\.1:\d+)}.freeze
  # Printed once listening: a server that prints it without a URL will not print one.
  READY = "Use Ctrl-C to stop"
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
    SERVERS.each do |script, libraries|
      probe = libraries.map { |library| "require #{library.dump}" }.join(";")
      unless unbundled { system(RbConfig.ruby, "-e", probe, err: File::NULL) }
        warn "skipped #{script}: #{libraries.join(', ')} do not all load here"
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
    begin
      url = nil
      while (line = reader.gets)
        output << line
        url ||= line[URL, 1] && "http://#{line[URL, 1]}"
        break if url || line.include?(READY)
      end
      flunk "#{File.basename(script)} printed no URL:\n#{output}" unless url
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
