# Sourced by the tests that build a Debian root: sets `sources` to the
# machine's own apt source files, which mmdebstrap takes as they are.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  if [[ -s $file ]]; then sources+=("$file"); fi
done
