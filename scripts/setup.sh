#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those
# that are missing. Runs apt-get as root, or through sudo otherwise.
set -euo pipefail

packages=(
  build-essential cmake g++ pkg-config
  zlib1g-dev libbz2-dev liblzma-dev libxml2-dev libssl-dev
  libgtest-dev clang libclang-rt-14-dev
  python3 tar cpio gzip bzip2 xz-utils zip unzip binutils sharutils genisoimage xorriso strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
