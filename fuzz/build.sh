#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer: every source of src/ except main.cc and the
# Windows backend (src/platform/win32/), linked with each target of fuzz/. Usage:
# fuzz/build.sh [output directory] (default: build-fuzz). Needs clang++ and
# its runtime (libclang-rt-dev).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build-fuzz}"
mkdir -p "$out/obj"
cxx="${CXX_FUZZ:-clang++}"
flags=(-std=c++20 -g -O1 -Wall -Wextra -pthread -I"$root/src"
       -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

sources=()
while IFS= read -r source; do sources+=("$source"); done < <(
  cd "$root" && find src -name '*.cc' ! -path src/main.cc \
    ! -path 'src/platform/win32/*' | sort)

# The sources once, instrumented for the fuzzer but without its main.
objects=()
pids=()
for source in "${sources[@]}"; do
  object="$out/obj/$(echo "${source%.cc}" | tr / _).o"
  objects+=("$object")
  if [ ! -e "$object" ] || [ "$root/$source" -nt "$object" ] ||
     [ -n "$(find "$root/src" -name '*.h' -newer "$object" -print -quit)" ]; then
    echo "$cxx -c $source"
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined \
      -c "$root/$source" -o "$object" &
    pids+=($!)
  fi
done
for pid in "${pids[@]}"; do wait "$pid"; done

for target in makefile_fuzzer command_fuzzer; do
  echo "$cxx $target"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined \
    "$root/fuzz/$target.cc" "${objects[@]}" -o "$out/$target"
done
