# frozen_string_literal: true

# The LLVM tools that build and read macOS files on Linux, under Debian's
# names: unversioned where the llvm, clang and lld packages link them,
# else the versioned ones (ld64.lld-14), the newest first.
module DarwinTools
  # What bin/setup --all installs for them.
  PACKAGES = "clang, lld and llvm"

  module_function

  def find(name)
    dirs = ENV.fetch("PATH", "").split(File::PATH_SEPARATOR) + Dir["/usr/lib/llvm-*/bin"]
    plain = dirs.map { |dir| File.join(dir, name) }.find { |path| File.executable?(path) }
    return plain if plain

    dirs.flat_map { |dir| Dir[File.join(dir, "#{name}-[0-9]*")] }
        .select { |path| File.executable?(path) && path.match?(/-\d+\z/) }
        .max_by { |path| path[/\d+\z/].to_i }
  end

  # The paths of the tools named, or nil with what is missing.
  def all(*names)
    found = names.to_h { |name| [name, find(name)] }
    missing = found.select { |_, path| path.nil? }.keys
    [missing.empty? ? found : nil, missing]
  end
end
