# frozen_string_literal: true

require "test_helper"
require_relative "../support/engine"
require_relative "../support/gc_mode"

# Random values through every reading service, against an oracle written
# from the conversion rules alone. RUBYNXAPI23_PROPERTY_SEED replays a run
# ("random" picks a new seed); RUBYNXAPI23_PROPERTY_COUNT sets its size.
class PropertyTest < Minitest::Test
  prepend GcMode
  include Engine

  SEED = ENV["RUBYNXAPI23_PROPERTY_SEED"].then do |s|
    if s.nil?
      20_261_218
    else
      s == "random" ? Random.new_seed % (2**32) : Integer(s)
    end
  end
  # A collection at every allocation makes each value cost milliseconds.
  COUNT = Integer(ENV.fetch("RUBYNXAPI23_PROPERTY_COUNT",
                            { "stress" => "12", "compact" => "150" }.fetch(GcMode::MODE, "2000")))
  puts "property test: seed #{SEED}, #{COUNT} values per service"

  INT_MIN = -2**31
  BOUNDS = [1.699e308, 1.701e308, -1.701e308, -1.699e308, 1.599e308, 1.601e308, 1.499e308, 1.501e308,
            1.7e308, -1.7e308, 1.6e308, 1.5e308].freeze
  EDGES = [(2**31) - 1, 2**31, (2**32) - 1, 2**32, -2**31, -2**31 - 1, 0].freeze
  # Ties and their neighbours, where half up is easiest to get wrong.
  HALVES = [0.5, -0.5, 1.5, -1.5, 2.5, (2**31) - 0.5, (2**31) + 0.5, (2**32) - 0.5, -2**31 - 0.5, (2**52) - 0.5].freeze
  Failed = Class.new

  # Each recipe builds a fresh value, so the oracle and the extension each
  # see one that no earlier to_s has touched.
  def recipe(rng)
    case rng.rand(19)
    when 0 then v = BOUNDS.sample(random: rng)
                k = rng.rand(-3..3)
                -> { step(v, k) }
    when 1 then v = EDGES.sample(random: rng) + [-0.5, -0.49, 0, 0.49, 0.5, 0.51].sample(random: rng)
                -> { v.to_f }
    when 2 then v = [Float::NAN, Float::INFINITY, -Float::INFINITY, -0.0, 0.0, Float::MAX,
                     Float::MIN].sample(random: rng)
                lambda {
                  v
                }
    when 3 then v = ((rng.rand * 2) - 1) * (10**rng.rand(0..12))
                -> { v }
    when 4 then v = rng.rand(-(2**rng.rand(1..200))..(2**rng.rand(1..200)))
                -> { v }
    when 5 then v = Rational(rng.rand(-1000..1000), rng.rand(1..64))
                -> { v }
    when 6 then s = Array.new(rng.rand(0..6)) { ["a", "é", "\0", "z", "漢", " "].sample(random: rng) }.join
                -> { +s }
    when 7 then v = [:sym, :"", :"a\x00b"].sample(random: rng)
                -> { v }
    when 8 then v = [nil, true, false].sample(random: rng)
                -> { v }
    when 9 then -> { { a: 1 } }
    when 10 then -> { with_to_s { raise ArgumentError, "bad" } }
    when 11 then v = [5, nil, :sym].sample(random: rng)
                 -> { with_to_s { v } }
    when 12 then -> { with_to_s { throw :property, :thrown } }
    when 13 then v = rng.rand * 100
                 lambda {
                   Class.new do
                     define_method(:to_f) { v }
                     define_method(:to_s) do
                       "to_f"
                     end
                   end.new
                 }
    when 14 then -> { [1, [2.5, "x"]] }
    when 15 then -> { Class.new(String).new("sub") }
    when 16 then v = rng.rand(-(2**40)..(2**40))
                 -> { v }
    when 18 then v = HALVES.sample(random: rng)
                 k = rng.rand(-2..2)
                 -> { step(v, k) }
    else v = rng.rand(-1000..1000) / 8.0
         -> { v }
    end
  end

  def step(value, ulps)
    ulps.abs.times { value = ulps.positive? ? value.next_float : value.prev_float }
    value
  end

  # --- the oracle ---

  def snap(number)
    return 1.7e308 if number > 1.699e308 && number < 1.701e308
    return -1.7e308 if number > -1.701e308 && number < -1.699e308
    return 1.6e308 if number > 1.599e308 && number < 1.601e308
    return 1.5e308 if number > 1.499e308 && number < 1.501e308

    number
  end

  def oracle_double(value)
    x = case value
        when nil then 0.0
        when Float then value
        when Integer, Rational then value.to_f
        when String, Symbol, true, false then return Failed
        else
          return Failed unless value.respond_to?(:to_f)

          f = value.to_f
          return Failed unless f.is_a?(Float)

          f
        end
    snap(x)
  end

  def oracle_int(value)
    x = oracle_double(value)
    return Failed if x == Failed
    return INT_MIN unless x.finite?

    # Exact: Rational arithmetic rounds nothing on the way.
    f = (x.to_r + Rational(1, 2)).floor
    return f if f >= -2**31 && f < 2**31
    return f - (2**32) if f >= 2**31 && f < 2**32

    INT_MIN
  end

  def oracle_text(value)
    text = value.__send__(:to_s)
    unless text.is_a?(String)
      return Failed unless text.respond_to?(:to_str)

      text = text.to_str
    end
    text.b.split("\0", 2).first.to_s
  rescue StandardError
    Failed
  end

  # Runs the oracle or the extension, telling a delivered throw apart.
  def outcome
    result = nil
    thrown = catch(:property) do
      result = yield
      nil
    end
    thrown ? :thrown : result
  end

  # The oracle's result in the form the engine reports it: a double's bits,
  # an int32, or a text; Failed when the value is refused.
  def oracle(kind, value)
    case kind
    when :read_double
      x = oracle_double(value)
      x == Failed ? x : bits(x)
    when :read_int then oracle_int(value)
    else oracle_text(value)
    end
  end

  # What a refused scalar leaves in the engine's output: its sentinel.
  REFUSED = { read_double: [0, SENTINEL_DOUBLE_BITS], read_int: [0, SENTINEL_INT],
              read_text: [0, :untouched, nil] }.freeze
  ELEMENT_KIND = { read_double_array: :read_double, read_int_array: :read_int, read_text_array: :read_text }.freeze

  def expect_scalar(service, value)
    expected = oracle(service, value)
    expected == Failed ? REFUSED.fetch(service) : [1, expected]
  end

  def actual_scalar(service, value)
    result = send(service, value)
    service == :read_text && result[0] == 1 ? [1, result[2]] : result
  end

  def expect_array(service, array)
    return [1, 0, :null, nil] if array.nil?
    return [0, SENTINEL_COUNT, :untouched, nil] unless array.is_a?(Array)

    n = array.size
    items = Array.new(n) do |i|
      converted = oracle(ELEMENT_KIND.fetch(service), i < array.size ? array[i] : nil)
      return [0, 0, :null, nil] if converted == Failed

      converted
    end
    [1, n, :block, items]
  end

  def actual_array(service, array)
    result = send(service, array)
    result[3] = result[3].map(&:last) if service == :read_text_array && result[3]
    result
  end

  # count fresh values per service, each built twice: once for the oracle,
  # once for the extension.
  def assert_matches_oracle(services, count, rng, kind)
    services.each do |service|
      count.times do |i|
        make = kind == :array ? array_recipe(rng) : recipe(rng)
        expected = outcome { kind == :array ? expect_array(service, make.call) : expect_scalar(service, make.call) }
        actual = outcome { kind == :array ? actual_array(service, make.call) : actual_scalar(service, make.call) }
        assert_equal expected, actual, "seed #{SEED}, #{service} #{kind} #{i}: #{begin
          make.call.inspect
        rescue StandardError
          '?'
        end}"
      end
    end
  end

  def test_scalar_services_match_the_oracle
    assert_matches_oracle(%i[read_double read_int read_text], COUNT, Random.new(SEED), :scalar)
  end

  def test_array_services_match_the_oracle
    assert_matches_oracle(%i[read_double_array read_int_array read_text_array], COUNT / 4, Random.new(SEED + 1), :array)
  end

  # Arrays of random elements, some of which change the Array while it is read.
  def array_recipe(rng)
    return -> {} if rng.rand(20).zero?

    makers = Array.new(rng.rand(0..8)) { recipe(rng) }
    change = rng.rand(4)
    position = rng.rand(makers.size.nonzero? || 1)
    lambda do
      array = makers.map(&:call)
      if change == 1 && !array.empty?
        array[position] = with_to_s do
          array.pop(2)
          "shrink"
        end
      elsif change == 2 && !array.empty?
        array[0] = with_to_s do
          array.push(1, 2)
          "grow"
        end
      end
      array
    end
  end
end
