#!/usr/bin/env bash
# Installs what building and testing tolven needs beyond a fresh machine's
# g++, cmake, GoogleTest and Google Benchmark, from Debian's packages.
set -euo pipefail
need=()
for tool in "$@"; do
  command -v "$tool" >/dev/null 2>&1 || need+=("$tool")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing ${need[*]}; run as root or install them" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi
