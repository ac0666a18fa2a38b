#!/usr/bin/env bash
# Installs the tools named as arguments that are missing, from Debian's
# packages. A fresh machine has g++, cmake, GoogleTest and Google Benchmark;
# everything else is asked for by name:
#
#   scripts/install-deps.sh TOOL[:PACKAGE]...
#
# TOOL is the command looked for on PATH; PACKAGE is the Debian package that
# brings it, when its name is not the tool's own (groff:groff-base).
set -euo pipefail
packages=()
for wanted in "$@"; do
  tool=${wanted%%:*}
  package=${wanted#*:}
  command -v "$tool" >/dev/null 2>&1 || packages+=("$package")
done
[ ${#packages[@]} -gt 0 ] || exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing ${packages[*]}; run as root or install them" >&2
  exit 1
fi
echo "install-deps: installing ${packages[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${packages[@]}"
# A package that installs but does not bring its tool is a wrong pairing.
for wanted in "$@"; do
  tool=${wanted%%:*}
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "install-deps: ${wanted#*:} brought no $tool" >&2; exit 1; }
done
