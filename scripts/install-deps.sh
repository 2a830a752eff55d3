#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the examples need (only the missing ones).
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config git
      libwxgtk3.2-dev libcurl4-openssl-dev libxml2-dev libxml2-utils libfftw3-dev
      libpq-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
      postgresql sox sndfile-programs python3 openssl clang clang-format llvm locales zip)
missing=()
for p in "${pkgs[@]}"; do
  state=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$state" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
