#!/usr/bin/env bash
# Builds the Debian package: dist/ombrel_<version>_<arch>.deb, checked by lintian.
# Installs what the build needs when missing (apt-get, as root or through sudo).
# The package is built from a copy of the tree without build folders, so the
# working tree and its builds are left as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi

tools=(dpkg-dev debhelper build-essential lintian)
missing=()
for p in "${tools[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
updated=0
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  updated=1
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
fi
# The Build-Depends of debian/control, exactly as the package states them.
if ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  echo "Installing the build dependencies of debian/control"
  ((updated)) || "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get build-dep -y -qq "$root"
fi

version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
deb=ombrel_${version}_${arch}.deb

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/ombrel-${version%%-*}
mkdir "$src"
tar -C "$root" --exclude='./build*' --exclude=./dist --exclude=./.git --exclude=./.cache \
  --exclude=./compile_commands.json -cf - . | tar -C "$src" -xf -

mkdir -p dist
rm -f dist/ombrel_*.deb
log=dist/package-build.log
echo "== dpkg-buildpackage in $src (log: $log)"
start=$SECONDS
(cd "$src" && dpkg-buildpackage -us -uc -b) >"$log" 2>&1 || {
  # The compiler's own words first: with two jobs they are far from the end.
  grep -n -B 2 -A 6 -E 'error:|FAILED:' "$log" | head -n 80
  tail -n 15 "$log"
  echo "package.sh: dpkg-buildpackage failed (whole log: $log)" >&2
  exit 1
}
echo "built $deb in $((SECONDS - start)) s"

cp "$work/$deb" dist/

echo "== lintian dist/$deb"
# --fail-on error: warnings are printed for a person to judge, errors fail.
if lintian --fail-on error dist/"$deb"; then
  echo "lintian: no errors"
else
  echo "package.sh: lintian reports errors in dist/$deb" >&2
  exit 1
fi
echo "dist/$deb"
