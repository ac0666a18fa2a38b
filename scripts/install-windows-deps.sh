#!/usr/bin/env bash
# Installs what cross-building tolven.exe and testing it under wine needs,
# from Debian's packages: mingw-w64 with POSIX threads, and wine.
set -euo pipefail

install_windows_packages() {
  local packages=()
  command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 ||
    packages+=(g++-mingw-w64-x86-64-posix)
  command -v wine >/dev/null 2>&1 && [ -x /usr/lib/wine/wine64 ] ||
    packages+=(wine wine64)
  [ ${#packages[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-windows-deps: missing ${packages[*]}; run as root or install them" >&2
    return 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    "${packages[@]}" >/dev/null
}

install_windows_packages
