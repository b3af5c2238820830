#!/bin/sh
# Builds the proxy and runs it on the demo configuration in a fresh folder:
# a few white, black and danger entries, a script that marks every filtered
# page with a green bar, a GIF for listed images, and the block and danger
# pages, which the proxy serves itself as http://ombrel-page.invalid/.
# Ctrl-C ends it.
set -e
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$src/build}
cmake -S "$src" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target tarnwick >/dev/null
dir=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-demo.XXXXXX")
# The program folder holds only what its own address may serve to any local
# account; the configuration and state folders (the CA's private key among
# them) sit beside it, never inside it.
prog="$dir/program"
mkdir -p "$prog"
cp -r "$src/demo/." "$prog/"
cp "$build/app/tarnwick" "$prog/"
# The demo registers itself in settings of its own, not in the user's
# desktop: the settings file and the saved values go to the demo folder,
# GNOME's settings stay in memory, and KDE's are left alone. DEMO_DESKTOP=1
# makes it the desktop's real proxy (given back as it was when it ends).
if [ "${DEMO_DESKTOP:-0}" = 1 ]; then
  echo "DEMO_DESKTOP=1: the demo becomes this desktop's HTTP proxy until it ends"
else
  export XDG_CONFIG_HOME=${XDG_CONFIG_HOME:-$dir/config}
  export XDG_STATE_HOME=${XDG_STATE_HOME:-$dir/state}
  export GSETTINGS_BACKEND=memory
  export XDG_CURRENT_DESKTOP=
fi
echo "Demo folder: $prog (block and danger pages from $prog/pages/)"
echo "Try: curl -i -x http://127.0.0.1:PORT http://example.com/   (black: redirected)"
echo "     curl -i -x http://127.0.0.1:PORT http://example.net/   (danger: redirected)"
echo "     curl -x http://127.0.0.1:PORT http://neverssl.com/     (allowed: the marking script is added)"
exec "$prog/tarnwick"
