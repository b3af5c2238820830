#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Runs apt-get update only when something has to be installed.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev liburing-dev libboost-dev
  libglib2.0-dev libidn2-dev libssl-dev libpsl-dev publicsuffix libhttp-parser-dev
  gsettings-desktop-schemas dconf-gsettings-backend dconf-service libglib2.0-bin dbus libnss3-tools firefox-esr
  systemd
  p7zip-full mandoc iproute2 nftables dconf-cli nlohmann-json3-dev ca-certificates openssl
  chromium wrk nginx-light curl python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
fi
