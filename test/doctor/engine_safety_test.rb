# frozen_string_literal: true

require "test_helper"
require_relative "doctor_running"

# The engine runs with the rights of the program that loads it: the doctor
# exits 3 when anyone but root and that program's user can change the file
# or a folder above it, and names the command that mends it. Real modes and
# owners, checked by the doctor run as root and as an ordinary user.
class EngineSafetyTest < Minitest::Test
  include DoctorRunning

  def setup
    @root = open_folder
    @dir = Staging.stage(File.join(@root, "ext"), engine: nil)
    File.chmod(0o755, @dir)
    @engine = File.join(@dir, "libnolvex.so")
    @extension = File.join(@dir, "rubynxapi23.so")
  end

  # The text with each {name} filled in.
  def fill(text, names)
    text.gsub(/\{(\w+)\}/) { names.fetch(Regexp.last_match(1).to_sym) }
  end

  # Who may change the engine: root and the user running the doctor.
  def who
    Process.euid.zero? ? "root" : "root and the user #{Etc.getpwuid(Process.euid).name}"
  end

  # [file mode, folder mode, exit status, what is said, what to do]
  MODES = [
    [0o644, 0o755, 0, "Safety: only {who} can change the engine and the folders above it.", nil],
    [0o666, 0o755, 3, "{engine} its group and others can write this file", "chmod go-w {engine}"],
    [0o646, 0o755, 3, "{engine} others can write this file", "chmod o-w {engine}"],
    [0o664, 0o755, 3, "{engine} its group can write this file", "chmod g-w {engine}"],
    [0o644, 0o777, 3, "{dir} its group and others can write this folder (it has no sticky bit)",
     "chmod go-w {dir}"],
    [0o644, 0o775, 3, "{dir} its group can write this folder", "chmod g-w {dir}"],
    # Others may add files there, but not replace root's or the owner's.
    [0o644, 0o1777, 0, "Safety: only {who} can change", nil]
  ].freeze

  def test_modes_that_let_others_change_the_engine
    place("good", @engine)
    MODES.each do |file_mode, dir_mode, status, words, todo|
      File.chmod(file_mode, @engine)
      File.chmod(dir_mode, @dir)
      out, exit_status = run_doctor("--extension", @extension)
      label = format("file %o, folder %o", file_mode, dir_mode)
      names = { who: who, engine: @engine, dir: @dir }
      assert_equal status, exit_status, "#{label}: #{out}"
      assert_includes out, "A require would load #{@engine}", label
      assert_includes out, fill(words, names), label
      if todo
        assert_includes out, "To do: #{fill(todo, names)}", label
        # What it says to do mends it.
        assert system("sh", "-c", fill(todo, names)), label
        out, exit_status = run_doctor("--extension", @extension)
        assert_equal 0, exit_status, "#{label}, mended: #{out}"
      else
        refute_includes out, "Not safe", label
      end
    end
  end

  # The command is given whole on a line of its own, its path quoted for
  # the shell.
  def test_a_command_to_copy_as_it_is
    dir = Staging.stage(File.join(@root, "a folder with spaces in its name, and more words"), engine: nil)
    engine = place("good", File.join(dir, "libnolvex.so"))
    File.chmod(0o666, engine)
    out, = Open3.capture2(RbConfig.ruby, "-I", LIB, DOCTOR, "doctor", "--extension", File.join(dir, "rubynxapi23.so"))
    command = "chmod go-w #{Shellwords.escape(engine)}"
    assert(out.lines.any? { |line| line.strip.delete_prefix("To do: ") == command }, out)
    assert system("sh", "-c", command)
    assert_equal 0o644, File.stat(engine).mode & 0o777
  end

  # A folder looked at before the engine's: a file put there would load in
  # its place, sticky bit or not.
  def test_a_folder_looked_at_first_that_others_can_write
    found = place("good", File.join(open_folder, "search", "libnolvex.so"))
    [0o777, 0o1777].each do |mode|
      File.chmod(mode, @dir)
      out, status = run_doctor("--extension", @extension, env: { "LD_LIBRARY_PATH" => File.dirname(found) })
      assert_equal 3, status, out
      assert_includes out, "A require would load #{found}"
      assert_includes out, "#{@dir} its group and others can write this folder"
      assert_includes out, "looked at before the engine: a file put there would load in its place"
      assert_includes out, "To do: chmod go-w #{@dir}"
    end
  end

  def test_an_engine_owned_by_another_user
    skip "changing a file's owner needs root" unless Process.euid.zero?

    place("good", @engine)
    File.chown(Etc.getpwnam("nobody").uid, nil, @engine)
    out, status = run_doctor("--extension", @extension)
    assert_equal 3, status, out
    assert_includes out, "this file is owned by the user nobody, not root (who runs the program)"
    assert_includes out, "To do: chown root #{@engine}"
  end

  # Run as nobody: its own file and root's are safe, another user's (uid 1)
  # is not. [owner, mode, exit status, what is said, what to do]
  AS_NOBODY = [
    ["nobody", 0o644, 0, "Safety: only root and the user nobody can change", nil],
    ["root", 0o644, 0, "Safety: only root and the user nobody can change", nil],
    [1, 0o644, 3, "this file is owned by {other}, neither root nor the user nobody", "chown root {engine}"],
    ["nobody", 0o666, 3, "its group and others can write this file", "chmod go-w {engine}"],
    # Not a safety matter: that user cannot load it at all.
    ["root", 0o600, 1, "cannot be read: Permission denied",
     "let the user the program runs as read it: chmod a+r {engine}"]
  ].freeze

  def test_as_an_ordinary_user
    require_user_can_run_ruby("nobody")
    other = begin
      "the user #{Etc.getpwuid(1).name}"
    rescue ArgumentError
      "user 1"
    end
    # Nobody may not enter the checkout: the doctor runs from a copy.
    copy = File.join(@root, "doctor")
    FileUtils.mkdir_p(File.join(copy, "lib", "rubynxapi23"))
    FileUtils.cp(Dir[File.join(LIB, "rubynxapi23", "*.rb")], File.join(copy, "lib", "rubynxapi23"))
    FileUtils.cp(DOCTOR, copy)
    FileUtils.chmod_R("a+rX", copy)
    place("good", @engine)
    AS_NOBODY.each do |owner, mode, status, words, todo|
      File.chown(owner.is_a?(Integer) ? owner : Etc.getpwnam(owner).uid, nil, @engine)
      File.chmod(mode, @engine)
      out, exit_status = run_doctor("--extension", @extension, prefix: as_user("nobody"), chdir: "/",
                                                               lib: File.join(copy, "lib"),
                                                               doctor: File.join(copy, "rubynxapi23"))
      label = "#{owner} #{format('%o', mode)}"
      assert_equal status, exit_status, "#{label}: #{out}"
      assert_includes out, "A require would load #{@engine}", label unless status == 1
      assert_includes out, fill(words, other: other), label
      assert_includes out, "To do: #{fill(todo, engine: @engine)}", label if todo
    end
  end
end
