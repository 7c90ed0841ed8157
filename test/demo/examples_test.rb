# frozen_string_literal: true

require "test_helper"
require_relative "../support/gem_installing"
require "open3"

# The README's first call is examples/first_call.rb, and it runs as shown:
# with the extension and the demonstration engine on the load path.
class ExamplesTest < Minitest::Test
  FIRST_CALL = File.join(Staging::ROOT, "examples/first_call.rb")

  def test_the_readme_shows_first_call_rb_as_it_is
    readme = File.read(File.join(Staging::ROOT, "README.md"))
    shown = readme[%r{^`examples/first_call\.rb`:\n\n```ruby\n(.*?)^```$}m, 1]
    assert_equal File.read(FIRST_CALL), shown
  end

  def test_the_examples_run_with_the_demonstration_engine
    Dir.mktmpdir("rubynxapi23-examples") do |dir|
      Staging.stage(File.join(dir, "lib"), engine: "demo")
      {
        FIRST_CALL => ["wrote sales.svg; 3 values from 95.5 to 143.0, mean 119.5",
                       "refused: barChart: the values (argument 3) must be an Array of numbers"],
        File.join(Staging::ROOT, "examples/chart.rb") => ["wrote #{dir}/chart.svg", "summary: 6 values"]
      }.each do |script, expected|
        out, status = Open3.capture2e(RbConfig.ruby, "-w", "-Ilib", script, chdir: dir)
        assert status.success?, out
        expected.each { |line| assert_includes out, line, script }
      end
      assert File.read(File.join(dir, "sales.svg")).start_with?("<svg"), "first_call.rb wrote its chart"
    end
  end
end

# rake demo in a checkout, then the README's next commands, in the same
# checkout: each finds the extension and the demonstration engine in lib/.
class DemoTaskTest < Minitest::Test
  include GemInstalling

  def run!(*command, chdir:)
    out, status = unbundled { Open3.capture2e({ "LD_LIBRARY_PATH" => nil }, *command, chdir: chdir) }
    assert status.success?, "#{command.join(' ')} failed:\n#{out}"
    out
  end

  def test_rake_demo_leaves_the_engine_where_the_next_commands_look
    checkout = File.join(@dir, "checkout")
    spec = Gem::Specification.load(File.join(Staging::ROOT, "rubynxapi23.gemspec"))
    files = ["Rakefile", "rubynxapi23.gemspec", *spec.files, *Dir.glob("{rakelib,examples}/**/*", base: Staging::ROOT)]
    files.each do |file|
      source = File.join(Staging::ROOT, file)
      next if File.directory?(source)

      FileUtils.mkdir_p(File.join(checkout, File.dirname(file)))
      FileUtils.cp(source, File.join(checkout, file))
    end
    assert_includes run!(RbConfig.ruby, "-S", "rake", "demo", chdir: checkout), "wrote #{checkout}/chart.svg"
    assert_includes run!(RbConfig.ruby, "-Ilib", "examples/first_call.rb", chdir: checkout), "wrote sales.svg"
    assert_includes run!(RbConfig.ruby, "-S", "rake", "doctor", chdir: checkout).gsub(/\s+/, " "),
                    "A require would load #{checkout}/lib/libnolvex.so (beside the extension)"
  end
end
