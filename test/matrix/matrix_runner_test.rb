# frozen_string_literal: true

require "test_helper"
require "etc"
require "open3"
require "tmpdir"

# The matrix runner starts its rows at once, a thread each. Against
# stand-ins that fail at once (an mmdebstrap and a Ruby build script that
# only refuse), every row must fail for the stand-in's reason and no other:
# whatever else a row meets first is the runner's own fault, such as a
# library that loads itself on first use while another thread uses it.
class MatrixRunnerTest < Minitest::Test
  include Waiting

  RUNNER = File.join(Staging::ROOT, "rakelib/matrix/run.rb")
  # Every row that makes its cache folder's name from a digest, and none
  # that needs qemu or runs the suite.
  ROWS = %w[bullseye trixie sid ruby2.6 ruby4.0].freeze
  EXPECTED = {
    "bullseye" => /\AFAIL: matrix: mmdebstrap --variant=apt .* failed, see /,
    "trixie" => /\AFAIL: matrix: mmdebstrap --variant=apt .* failed, see /,
    "sid" => /\AFAIL: matrix: mmdebstrap --variant=apt .* failed, see /,
    "ruby2.6" => %r{\AFAIL: matrix: bash \S+/build-ruby\.sh \S+/ruby-2\.6\.0\.tar\.xz \.\.\. failed, see },
    "ruby4.0" => %r{\AFAIL: matrix: bash \S+/build-ruby\.sh \S+/ruby-4\.0\.0\.tar\.xz \.\.\. failed, see }
  }.freeze
  # Each built row takes the tarball of its own Ruby from the several given.
  TARBALLS = %w[ruby-2.6.0.tar.xz ruby-4.0.0.tar.xz].freeze
  # Runners side by side, so that each one's threads meet a busy machine,
  # round after round: the fault this guards against struck about one run
  # in forty.
  ABREAST = [Etc.nprocessors + 2, 6].max
  ROUNDS = Integer(ENV.fetch("RUBYNXAPI23_MATRIX_RACE_ROUNDS", "40"))

  def setup
    skip "the matrix runner needs root (chroot and mount), as CI has" unless Process.uid.zero?
    # The runner is the host's tool, run by the host's Ruby.
    skip "inside the matrix's row #{ENV['RUBYNXAPI23_MATRIX_ROW']}" if ENV["RUBYNXAPI23_MATRIX_ROW"]
    # The runners would inherit the checker's preload.
    skip "not under a memory checker" if Staging::SANITIZED || ENV["RUBYNXAPI23_UNDER_VALGRIND"]
    @dir = Dir.mktmpdir("rubynxapi23-matrix")
    stand_in("bin/mmdebstrap", "stand-in mmdebstrap: refuses")
    stand_in("rubies/build-ruby.sh", "stand-in build-ruby.sh: builds nothing")
    # Large enough that hashing them takes a while in their threads.
    TARBALLS.each_with_index do |name, seed|
      File.binwrite(File.join(@dir, "rubies", name), Random.new(seed).bytes(1 << 20))
    end
  end

  def teardown
    FileUtils.rm_rf(@dir) if defined?(@dir)
  end

  def stand_in(path, says)
    file = File.join(@dir, path)
    FileUtils.mkdir_p(File.dirname(file))
    File.write(file, "#!/bin/sh\necho '#{says}' >&2\nexit 1\n")
    File.chmod(0o755, file)
  end

  # Runner n's output and status, with a cache and logs of its own.
  def start_runner(name)
    env = {
      "PATH" => "#{File.join(@dir, 'bin')}:#{ENV.fetch('PATH')}",
      "RUBYNXAPI23_MATRIX_CACHE" => File.join(@dir, name, "cache"),
      "RUBYNXAPI23_MATRIX_LOGS" => File.join(@dir, name, "logs"),
      "RUBYNXAPI23_RUBY_TARBALL" => TARBALLS.map { |tarball| File.join(@dir, "rubies", tarball) }.join(" "),
      "MATRIX_JOBS" => ROWS.size.to_s
    }
    Thread.new { Open3.capture2e(env, RbConfig.ruby, RUNNER, *ROWS, stdin_data: "") }
  end

  # Each row's result, from the runner's table.
  def results(output)
    ROWS.to_h { |row| [row, output[/^\|[^|\n]*\|[^|\n]*\| #{Regexp.escape(row)} \(.*\| ([^|\n]*) \|$/, 1]] }
  end

  def test_every_row_fails_only_for_the_stand_ins_reason
    strays = Hash.new { |hash, key| hash[key] = [] }
    ROUNDS.times do |round|
      runners = Array.new(ABREAST) { |n| start_runner("r#{round}-#{n}") }
      runners.each do |runner|
        output, status = value_of(runner, "a matrix runner to end")
        table = output.lines.grep(/^\|/).join
        strays["exit #{status.exitstatus}"] << table unless status.exitstatus == 1
        results(output).each do |row, result|
          strays["#{row}: #{result.inspect}"] << table unless result&.match?(EXPECTED.fetch(row))
        end
      end
    end
    assert_empty strays.keys, "in #{ROUNDS * ABREAST} runs, outcomes other than the stand-ins' refusal " \
                              "(counts: #{strays.transform_values(&:size)}); one run's table:\n" \
                              "#{strays.values.first&.first}"
  end
end
