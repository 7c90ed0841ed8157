# frozen_string_literal: true

require "rbconfig"

# Libraries the doctor's tests read but never load, beside those the
# Rakefile builds for it.

# Stands for an extension installed with --with-nolvex-dir: only its
# RUNPATH matters to the doctor, which reads the file and loads none.
DOCTOR_RUNPATH_EXTENSION = "tmp/doctor/runpath_extension/lib/rubynxapi23.#{RbConfig::CONFIG['DLEXT']}"
file DOCTOR_RUNPATH_EXTENSION => ["test/fixtures/engines/doctor_engine.c", __FILE__] do |t|
  mkdir_p File.dirname(t.name)
  sh "#{ENV.fetch('CC', 'cc')} -std=c11 -fPIC -shared -Wl,--enable-new-dtags,-rpath,'$ORIGIN/../engine' " \
     "-o #{t.name} test/fixtures/engines/doctor_engine.c"
end
task "test:prepare" => DOCTOR_RUNPATH_EXTENSION
