# frozen_string_literal: true

# RUBYNXAPI23_GC=stress runs every test with GC.stress on; =compact spreads
# the heap out once, compacts it before each test and, where the interpreter
# can, compacts automatically during it.
module GcMode
  MODE = ENV.fetch("RUBYNXAPI23_GC", nil)
  # What grows the heap for the spreading move: expand_heap from 3.2 on,
  # double_heap before.
  GROW_KEYWORDS = %i[expand_heap double_heap].freeze

  @spread = false

  class << self
    # What the last compaction before a test reported, nil if none ran.
    attr_reader :last_compaction
    # Why this interpreter does not compact, if it does not.
    attr_reader :unavailable

    # Once per process: every movable object is moved to a fresh page. Done
    # before each test, this doubled the heap each time (2.7 ran out of
    # memory, 3.3 aborted); after it, a plain compaction still finds holes
    # to move objects into, since every test allocates and frees.
    def spread_heap(collector = GC)
      return if @spread

      @spread = true
      spread(collector)
    end

    # The keyword the method declares; a method written in C declares none,
    # so each is tried, the newer first.
    def spread(collector)
      return unless collector.respond_to?(:verify_compaction_references)

      declared = collector.method(:verify_compaction_references).parameters.map(&:last)
      keywords = GROW_KEYWORDS & declared
      keywords = GROW_KEYWORDS.dup if keywords.empty?
      begin
        collector.verify_compaction_references(toward: :empty, keywords.first => true)
      rescue ArgumentError => e
        raise unless e.message.include?("unknown keyword") && keywords.size > 1

        keywords.shift
        retry
      end
    end

    # Where compaction is not built in, GC.compact is missing (3.2 on) or
    # raises NotImplementedError.
    def compact(collector = GC)
      @last_compaction = @unavailable = nil
      raise NotImplementedError, "GC.compact is not defined" unless collector.respond_to?(:compact)

      spread_heap(collector)
      @last_compaction = collector.compact
    rescue NotImplementedError => e
      @unavailable = e.message
      nil
    end
  end

  def run
    case MODE
    when "stress"
      saved = GC.stress
      begin
        GC.stress = true
        super
      ensure
        GC.stress = saved
      end
    when "compact"
      saved = GC.respond_to?(:auto_compact=) ? GC.auto_compact : nil
      begin
        saved = nil unless GcMode.compact
        GC.auto_compact = true unless saved.nil?
        super
      ensure
        GC.auto_compact = saved unless saved.nil?
      end
    else
      super
    end
  end
end
