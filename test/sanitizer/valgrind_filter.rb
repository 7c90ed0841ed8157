# frozen_string_literal: true

# Reads valgrind's XML reports and keeps what is ours: an error or a
# definite/indirect leak whose innermost frame outside valgrind's allocator
# and the C library lies in the extension or a stand-in engine. What the
# interpreter does on its own behalf (its conservative stack scan, what it
# keeps until exit), even below one of our calls, is left out.
# Exits 1 when anything is kept.
#
# The reports are large and regular, so they are scanned rather than parsed;
# a report cut short (a child that exec'd another program) reads as empty.

OURS = /rubynxapi23\.so|libnolvex\.so/.freeze
PLUMBING = %r{vgpreload|/libc\.so|/libc-|ld-linux}.freeze
COUNTED = /\A(?!Leak_)|\ALeak_(DefinitelyLost|IndirectlyLost)\z/.freeze

def field(xml, name)
  xml[%r{<#{name}>(.*?)</#{name}>}m, 1].to_s
end

def frames(error)
  stack = error[%r{<stack>(.*?)</stack>}m, 1].to_s
  stack.scan(%r{<frame>(.*?)</frame>}m).map do |(frame)|
    { obj: field(frame, "obj"), fn: field(frame, "fn"), at: [field(frame, "file"), field(frame, "line")].join(":") }
  end
end

def ours?(stack)
  first = stack.find { |f| f[:obj] !~ PLUMBING }
  first && first[:obj] =~ OURS
end

reports = ARGV.flat_map { |pattern| Dir.glob(pattern) }
abort "valgrind_filter: no reports in #{ARGV.join(' ')}" if reports.empty?
kept = 0
seen = 0
reports.each do |report|
  File.read(report).scan(%r{<error>(.*?)</error>}m) do |(error)|
    seen += 1
    kind = field(error, "kind")
    next unless kind =~ COUNTED

    stack = frames(error)
    next unless ours?(stack)

    kept += 1
    what = field(error, "what")
    what = field(field(error, "xwhat"), "text") if what.empty?
    puts "#{kind}: #{what}"
    stack.first(12).each { |f| puts "    #{f[:fn]} (#{f[:at] == ':' ? f[:obj] : f[:at]})" }
  end
end
puts "valgrind: #{kept} error(s) of ours among #{seen} reported in #{reports.size} report(s)"
exit(kept.zero? ? 0 : 1)
