# frozen_string_literal: true

require "test_helper"
require_relative "../support/gem_installing"
require "open3"

# The doctor as a gem user meets it: the gem's executable, installed with
# the gem, finds the installed extension, points where the LoadError does,
# and ships the engine writer's header.
class InstalledDoctorTest < Minitest::Test
  include GemInstalling

  def capture(env, *command)
    out, err, status = unbundled { Open3.capture3(env, *command, chdir: @dir) }
    [out + err, status.exitstatus]
  end

  def test_the_installed_doctor_points_where_the_load_error_does
    gem_file = File.join(@dir, "rubynxapi23.gem")
    _, status = unbundled do
      Open3.capture2e(*GEM, "build", "rubynxapi23.gemspec", "--output", gem_file, chdir: Staging::ROOT)
    end
    assert status.success?
    home = File.join(@dir, "gem home")
    env = { "GEM_HOME" => home, "GEM_PATH" => home, "LD_LIBRARY_PATH" => nil }
    out, status = capture(env, *GEM, "install", "--local", "--no-document", gem_file)
    assert_equal 0, status, out
    doctor = [RbConfig.ruby, File.join(home, "bin", "rubynxapi23"), "doctor"]

    out, status = capture(env, *doctor)
    assert_equal 1, status, out
    beside = out[/^  1\. beside the extension: (.+)$/, 1]
    load_error, = capture(env, RbConfig.ruby, "-e", 'require "rubynxapi23"')
    assert_includes load_error, "Error loading \"#{beside}\""
    header = out[/^Header for engine writers: (.+)$/, 1]
    assert File.file?(header.to_s), out

    FileUtils.cp(File.join(Staging::ROOT, "tmp/doctor/fixtures/good/libnolvex.so"), beside)
    out, status = capture(env, *doctor)
    assert_equal 0, status, out
    assert_includes out.gsub(/\s+/, " "), "A require would load #{beside} (beside the extension)"
  end
end
