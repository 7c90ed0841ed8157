# frozen_string_literal: true

# Minitest's runner alone, as test_helper.rb loads it: the test needs no
# build.
require "minitest"
require "tsort"
Minitest.autorun

# The extension's folders are rooms (CONTRIBUTING, The rooms of the
# extension): a file includes only from its own room and the rooms below
# it, always by the room's name, and no files include each other in a
# circle, a header and its source counting as one.
class RoomsTest < Minitest::Test
  EXT = File.expand_path("../../ext/rubynxapi23", __dir__)

  # What each room may include besides itself; "." is the top folder.
  MAY_INCLUDE = {
    "include" => [],
    "rules" => [],
    "support" => [],
    "engine" => %w[include rules support],
    "lock" => %w[support],
    "call" => %w[lock support],
    "convert" => %w[call engine rules support],
    "." => %w[call convert engine include lock rules support]
  }.freeze

  Include = Struct.new(:file, :line, :target)

  def sources
    Dir.glob("**/*.{h,cpp}", base: EXT).sort
  end

  def room(path)
    path.include?("/") ? path.split("/").first : "."
  end

  def includes
    sources.flat_map do |file|
      # Not filter_map: Ruby 2.6 has none.
      File.foreach(File.join(EXT, file)).with_index(1).map do |text, line|
        target = text[/\A\s*#\s*include\s+"([^"]+)"/, 1]
        Include.new(file, line, target) if target
      end.compact
    end
  end

  def test_every_room_is_known
    rooms = sources.map { |file| room(file) }.uniq
    assert_empty rooms - MAY_INCLUDE.keys, "a room CONTRIBUTING's table does not list"
  end

  def test_includes_name_an_existing_file_of_the_tree
    wrong = includes.reject { |inc| File.file?(File.join(EXT, inc.target)) && !inc.target.start_with?(".") }
    assert_empty wrong.map { |inc| "#{inc.file}:#{inc.line}: #{inc.target}" },
                 "an include must name its room, from the top folder"
  end

  def test_includes_point_only_down
    upward = includes.reject do |inc|
      from = room(inc.file)
      to = room(inc.target)
      from == to || MAY_INCLUDE.fetch(from).include?(to)
    end
    assert_empty(upward.map { |inc| "#{inc.file}:#{inc.line}: #{inc.target}" })
  end

  # A unit is a header and its source together.
  def test_no_circle_between_units
    graph = Hash.new { |hash, key| hash[key] = [] }
    includes.each do |inc|
      from = inc.file.sub(/\.(h|cpp)\z/, "")
      to = inc.target.sub(/\.(h|cpp)\z/, "")
      graph[from] << to unless from == to
      graph[to]
    end
    circles = TSort.strongly_connected_components(->(&each) { graph.each_key(&each) },
                                                  ->(unit, &each) { graph[unit].each(&each) })
    assert_empty(circles.select { |units| units.size > 1 })
  end
end
