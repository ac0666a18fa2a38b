# What the benchmark scripts share; sourced, after they set `bench`, `root`,
# `work` and `say`.

# The environment of every measured program.
clean=(env -i PATH=/usr/local/bin:/usr/bin:/bin LC_ALL=C)

# need_tools SCRIPT TOOL...: ends the run when a tool is missing.
need_tools() {
  local script=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "$script: $tool is missing (bench/run.sh installs it)" >&2; exit 1; }
  done
}

# Sets `tolven`: TOLVEN_BIN when given, else a Release build of the work
# tree in $work/build.
release_tolven() {
  mkdir -p "$work"
  if [ -n "${TOLVEN_BIN:-}" ]; then
    tolven=$(realpath "$TOLVEN_BIN")
    return
  fi
  say "building tolven (Release)"
  cmake -S "$root" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTOLVEN_TESTS=OFF >"$work/cmake.log" 2>&1 && ninja -C "$work/build" tolven >"$work/build.log" 2>&1
  tolven=$work/build/tolven
}
