# frozen_string_literal: true

# Rubies no Debian release carries, each built from a source tarball of its
# tagged tree by the build-ruby.sh beside the tarball, once per tarball:
# the cache key is the tarball's digest. RUBYNXAPI23_RUBY_TARBALL names the
# tarballs, separated by blanks (quoted as a shell would); each row takes
# the one of its Ruby, told by the tarball's name (ruby-2.6.10.tar.xz is
# the ruby2.6 row's).
module BuiltRuby
  VARIABLE = "RUBYNXAPI23_RUBY_TARBALL"
  # The built Ruby has no bundled gems (they come from the network): the
  # test command's are Debian's pure-Ruby ones, and Debian's rake and
  # minitest need two libraries that Ruby no longer ships as default gems,
  # taken from Ruby 3.1's library. They are copied into the built Ruby's
  # own gem and site folders rather than named by GEM_PATH and RUBYLIB, so
  # that it runs the same in every process the tests start, also one with
  # a cleared or replaced environment.
  DEBIAN_GEMS = "/usr/share/rubygems-integration/all"
  GEMS = %w[rake rake-compiler minitest].freeze
  LIBRARIES = %w[/usr/lib/ruby/3.1.0/ostruct.rb /usr/lib/ruby/3.1.0/mutex_m.rb].freeze

  module_function

  def tarballs
    Shellwords.split(ENV.fetch(VARIABLE, "")).map { |path| File.expand_path(path) }
  end

  # "2.6" for ruby-2.6.10.tar.xz; nil for a name that gives no version.
  def version_of(tarball)
    File.basename(tarball)[/\Aruby-(\d+\.\d+)\./, 1]
  end

  # The tarball of Ruby version ("4.0") among those given, the latest if
  # several are.
  def tarball(version)
    tarballs.select { |path| version_of(path) == version }
            .max_by { |path| Gem::Version.new(File.basename(path)[/\d+(?:\.\d+)*/]) }
  end

  def how(version)
    "no Ruby #{version} source given: name a tarball of Ruby's tagged tree, with build-ruby.sh beside it, in " \
      "#{VARIABLE} (CI passes ../shared/rubies/ruby-2.6.10.tar.xz ../shared/rubies/ruby-4.0.5.tar.xz)"
  end

  def dir(tarball)
    name = File.basename(tarball)[/\A.*?(?=\.tar\b|\z)/]
    File.join(CACHE, "#{name}-#{Digest::SHA256.file(tarball).hexdigest[0, 12]}")
  end

  # The interpreter, built under the folder's lock if it is not yet.
  def make(tarball, prefix, log)
    abort "matrix: #{tarball} is missing (#{VARIABLE})" unless File.file?(tarball)
    script = File.join(File.dirname(tarball), "build-ruby.sh")
    abort "matrix: #{script} is missing: it builds the tarball's Ruby" unless File.file?(script)
    unless File.exist?(File.join(prefix, ".complete"))
      FileUtils.rm_rf(prefix)
      FileUtils.mkdir_p(CACHE)
      # The prefix is written into the interpreter: it is built in place.
      run!("bash", script, tarball, prefix, log: log)
      FileUtils.touch(File.join(prefix, ".complete"))
    end
    ruby = File.join(prefix, "bin", "ruby")
    furnish(ruby, log)
    ruby
  end

  def furnish(ruby, log)
    folders, status = Open3.capture2(ruby, "-e", "print Gem.default_dir, %(\\0), RbConfig::CONFIG['sitelibdir']")
    abort "matrix: #{ruby} does not run, see #{log}" unless status.success?
    gem_dir, site_dir = folders.split("\0")
    GEMS.each do |gem|
      # A gem home keeps its gemspecs in a folder of their own: the built
      # Ruby's is named as Debian's is.
      gemspec = Dir[File.join(DEBIAN_GEMS, "*", "#{gem}-[0-9]*.gemspec")].max
      abort "matrix: Debian's #{gem} is missing: bin/setup installs it" unless gemspec
      copy(gemspec, File.join(gem_dir, File.basename(File.dirname(gemspec))))
      copy(File.join(DEBIAN_GEMS, "gems", File.basename(gemspec, ".gemspec")), File.join(gem_dir, "gems"))
    end
    LIBRARIES.each { |library| copy(library, site_dir) }
  end

  def copy(source, folder)
    return if File.exist?(File.join(folder, File.basename(source)))

    FileUtils.mkdir_p(folder)
    FileUtils.cp_r(source, folder)
  end
end
