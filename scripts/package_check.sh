#!/usr/bin/env bash
# Installs dist/ombrel_*.deb and checks the installed package as a user meets
# it, then removes and purges it and checks that nothing of it is left.
# Runs as root (it installs packages); the user's part runs as a bare user id
# with a fresh home, in a network namespace of its own with only loopback, so
# that no check can reach the real network.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "package_check.sh: FAILED: $*" >&2
  exit 1
}
step() { echo "-- $*"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "package_check.sh: must run as root: it installs and purges the package" \
    "and runs the user's checks under a user id of its own" >&2
  exit 1
fi

# The user's part, run by the main part below inside `unshare --net`.
# Arguments: the check folder and the user id.
user_checks() {
  local root=$1 uid=$2
  local home=$root/home cfg=$root/home/.config run=$root/run
  local port=''
  # Global, for the exit trap: only what this part started, by pid.
  proxy_pid='' browser_pid=''
  # The proxy gives the desktop settings back as it ends: waited for, so that
  # it writes nothing into the folder after the main part has removed it.
  trap '[ -z "$browser_pid" ] || kill "$browser_pid" 2>/dev/null || true
        [ -z "$proxy_pid" ] || { kill "$proxy_pid" 2>/dev/null; wait "$proxy_pid"; } || true' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  # A command as the user: a bare uid with a fresh environment. An array and
  # not a function, so that `"${as_user[@]}" prog &` gives the program's own pid.
  local as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups
    env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$home" USER=ombrel-check
    XDG_CONFIG_HOME="$cfg" XDG_STATE_HOME="$home/.local/state"
    XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
    XDG_RUNTIME_DIR="$run" TMPDIR="$root/tmp"
    GSETTINGS_BACKEND=memory DBUS_SESSION_BUS_ADDRESS= XDG_CURRENT_DESKTOP=)

  # Starts the proxy in the background and waits for its listening line.
  start_proxy() {
    local name=$1 line=''
    : >"$root/$name.out"
    "${as_user[@]}" /usr/bin/tarnwick >"$root/$name.out" 2>"$root/$name.err" &
    proxy_pid=$!
    for _ in $(seq 100); do
      [ "$(wc -l <"$root/$name.out")" -ge 1 ] && break
      kill -0 "$proxy_pid" 2>/dev/null || break
      sleep 0.1
    done
    line=$(head -n 1 "$root/$name.out")
    [[ $line =~ ^Tarnwick\ listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]] ||
      fail "tarnwick printed no listening line: $(cat "$root/$name.out" "$root/$name.err")"
    port=${BASH_REMATCH[1]}
    echo "   listening on 127.0.0.1:$port (pid $proxy_pid)"
  }

  stop_proxy() {
    kill -TERM "$proxy_pid"
    for _ in $(seq 100); do
      kill -0 "$proxy_pid" 2>/dev/null || break
      sleep 0.1
    done
    ! kill -0 "$proxy_pid" 2>/dev/null || fail "tarnwick (pid $proxy_pid) still runs 10 s after SIGTERM"
    local code=0
    wait "$proxy_pid" || code=$?
    proxy_pid=''
    echo "   ended (status $code)"
  }

  # Headless Chromium with a fresh profile loads https://example.com/ through
  # the proxy; the document it dumps lands in $home/<name>/dom.
  browse() {
    local dir=$home/$1
    "${as_user[@]}" mkdir -p "$dir/profile"
    "${as_user[@]}" /usr/bin/chromium --headless=new --no-sandbox --disable-gpu \
      --disable-dev-shm-usage --no-first-run --no-default-browser-check \
      --user-data-dir="$dir/profile" --proxy-server="http://127.0.0.1:$port" \
      --disable-background-networking --disable-component-update --disable-sync \
      --disable-extensions --disable-default-apps --disable-breakpad \
      --disable-domain-reliability --disable-client-side-phishing-detection --no-pings \
      --virtual-time-budget=10000 --dump-dom https://example.com/ >"$dir/dom" 2>"$dir/err" &
    browser_pid=$!
    for _ in $(seq 900); do
      kill -0 "$browser_pid" 2>/dev/null || break
      sleep 0.1
    done
    ! kill -0 "$browser_pid" 2>/dev/null || fail "Chromium did not end within 90 s"
    wait "$browser_pid" || { tail -n 20 "$dir/err"; fail "Chromium failed"; }
    browser_pid=''
  }

  ip link set lo up

  step "no route leaves this namespace"
  ! curl -sS -m 5 -o /dev/null http://192.0.2.1/ 2>/dev/null || fail "the network namespace reaches out"

  step "tarnwick --version names the package's version $OMBREL_UPSTREAM_VERSION"
  local said
  said=$("${as_user[@]}" tarnwick --version) || fail "tarnwick --version failed: $said"
  echo "   $said"
  [[ $said == *"$OMBREL_UPSTREAM_VERSION"* ]] || fail "tarnwick --version says '$said'"

  step "man -w finds tarnwick(1), rerav(1) and tarnwick.ini(5)"
  said=$("${as_user[@]}" man -w tarnwick rerav tarnwick.ini) || fail "man -w: $said"
  echo "$said" | sed 's/^/   /'
  for page in man1/tarnwick.1 man1/rerav.1 man5/tarnwick.ini.5; do
    grep -q "^/usr/share/man/$page" <<<"$said" || fail "man -w does not name /usr/share/man/$page"
  done

  step "the first start makes $cfg/ombrel from /usr/share/ombrel"
  [ ! -e "$cfg/ombrel" ] || fail "$cfg/ombrel exists before the first start"
  start_proxy first
  for file in tarnwick.ini white.txt black.txt black_url.txt danger.txt danger_url.txt \
              danger_img.txt blocked.gif inject.js; do
    cmp -s "/usr/share/ombrel/$file" "$cfg/ombrel/$file" ||
      fail "$cfg/ombrel/$file is missing or differs from /usr/share/ombrel/$file"
    [ "$(stat -c %u "$cfg/ombrel/$file")" = "$uid" ] || fail "$cfg/ombrel/$file is not the user's"
  done
  echo "   tarnwick.ini and its lists copied, owned by uid $uid"

  # The page's title is what a reader sees; the checks look for it.
  local title
  title=$(sed -n 's:.*<title>\(.*\)</title>.*:\1:p' /usr/share/ombrel/pages/block.html | head -n 1)
  [ -n "$title" ] || fail "/usr/share/ombrel/pages/block.html has no <title>"

  step "a black-listed host gets a 302 to the block page on ombrel-page.invalid"
  local head location
  head=$(curl -sS -m 10 -o /dev/null -D - -x "http://127.0.0.1:$port" http://example.com/) ||
    fail "curl through the proxy failed"
  head=${head//$'\r'/}
  echo "$head" | sed -n '1p;/^[Ll]ocation:/p' | sed 's/^/   /'
  [[ $(head -n 1 <<<"$head") == "HTTP/1."?" 302 "* ]] || fail "no 302 for http://example.com/"
  location=$(sed -n 's/^[Ll]ocation: *//p' <<<"$head")
  [[ $location == http://ombrel-page.invalid/block.html* ]] ||
    fail "the redirect goes to '$location', not http://ombrel-page.invalid/block.html"

  step "the block page comes from the proxy: 200, HTML, titled '$title'"
  local body="$root/block.body"
  head=$(curl -sS -m 10 -o "$body" -D - -x "http://127.0.0.1:$port" "$location") ||
    fail "curl of $location through the proxy failed"
  head=${head//$'\r'/}
  echo "$head" | sed -n '1p;/^[Cc]ontent-[Tt]ype:/p' | sed 's/^/   /'
  [[ $(head -n 1 <<<"$head") == "HTTP/1."?" 200 "* ]] || fail "no 200 for $location"
  grep -qi '^content-type: *text/html' <<<"$head" || fail "the block page is not text/html"
  grep -qF "<title>$title</title>" "$body" || fail "the answer is not the block page"

  step "rerav has nothing to do in a packaged installation"
  local code=0
  said=$("${as_user[@]}" /usr/lib/ombrel/rerav 2>&1) || code=$?
  echo "   $said (status $code)"
  [ "$code" = 0 ] || fail "rerav exited $code"
  [ "$said" = "rerav: this installation is updated by the system's package manager; nothing to do" ] ||
    fail "rerav said '$said'"

  step "/usr/bin/tarnwick is the product's program: its --control pause is carried out, curl's is refused"
  said=$("${as_user[@]}" tarnwick --control pause 2>&1) || fail "tarnwick --control pause failed: $said"
  echo "   tarnwick --control pause: $said"
  code=$(curl -sS -m 10 -o /dev/null -w '%{http_code}' -x "http://127.0.0.1:$port" \
    http://ombrel-ctl-pause.invalid/) || fail "curl through the proxy failed"
  echo "   curl http://ombrel-ctl-pause.invalid/: $code"
  [ "$code" = 403 ] || fail "a pause from curl got $code, not 403"
  said=$("${as_user[@]}" tarnwick --control resume 2>&1) || fail "tarnwick --control resume failed: $said"

  step "stop the proxy with SIGTERM"
  stop_proxy

  step "a second start keeps the user's ini: [Https] Enabled=1 Intercept=1 appended"
  printf '\r\n[Https]\r\nEnabled=1\r\nIntercept=1\r\n' >>"$cfg/ombrel/tarnwick.ini"
  cp "$cfg/ombrel/tarnwick.ini" "$root/ini.before"
  start_proxy second
  cmp -s "$root/ini.before" "$cfg/ombrel/tarnwick.ini" || fail "the start changed the user's ini"

  # Without this the Chromium check below could pass by a certificate
  # Chromium accepts for another reason.
  step "before --trust-ca, Chromium refuses the intercepted https://example.com/"
  browse untrusted
  ! grep -qF "<title>$title</title>" "$home/untrusted/dom" ||
    fail "Chromium shows the block page over TLS without trusting the CA"
  echo "   no block page: the proxy's certificate is not trusted yet"

  step "tarnwick --trust-ca adds the CA to a fresh NSS database and a Firefox profile"
  local chrome_db=$home/.pki/nssdb profile=$home/.mozilla/firefox/check.default
  "${as_user[@]}" mkdir -p "$chrome_db" "$profile"
  "${as_user[@]}" certutil -N -d "sql:$chrome_db" --empty-password
  "${as_user[@]}" certutil -N -d "sql:$profile" --empty-password
  printf '[General]\nStartWithLastProfile=1\nVersion=2\n\n[Profile0]\nName=check\nIsRelative=1\nPath=check.default\nDefault=1\n' |
    "${as_user[@]}" tee "$home/.mozilla/firefox/profiles.ini" >/dev/null
  for pass in first again; do
    said=$("${as_user[@]}" tarnwick --trust-ca 2>&1) || fail "tarnwick --trust-ca ($pass) failed: $said"
    echo "$said" | sed "s/^/   ($pass) /"
    for db in "$chrome_db" "$profile"; do
      local listed
      listed=$("${as_user[@]}" certutil -L -d "sql:$db" | grep -c '^Ombrel Filter CA  *C,,') || true
      [ "$listed" = 1 ] || fail "sql:$db lists 'Ombrel Filter CA' with C,, $listed times after --trust-ca ($pass)"
    done
  done
  [ "$(stat -c %a "$cfg/ombrel/ca/ca.key")" = 600 ] || fail "ca.key is not 0600"
  echo "   both databases hold 'Ombrel Filter CA' once, trust C,,; ca.key is 0600"

  step "headless Chromium, trusting the CA through --trust-ca alone, gets the block page for https://example.com/"
  browse trusted
  grep -qF "<title>$title</title>" "$home/trusted/dom" ||
    { tail -n 20 "$home/trusted/err"; head -c 2000 "$home/trusted/dom"
      fail "Chromium's document is not the block page"; }
  echo "   the document is the block page ('$title')"

  step "tarnwick --untrust-ca takes the CA out of both databases"
  said=$("${as_user[@]}" tarnwick --untrust-ca 2>&1) || fail "tarnwick --untrust-ca failed: $said"
  echo "$said" | sed 's/^/   /'
  for db in "$chrome_db" "$profile"; do
    # Read whole before matching: with pipefail, grep -q leaving early can
    # end the writer by SIGPIPE and turn a match into the pipe's failure.
    listed=$("${as_user[@]}" certutil -L -d "sql:$db")
    ! grep -q '^Ombrel Filter CA ' <<<"$listed" ||
      fail "sql:$db still lists 'Ombrel Filter CA'"
  done

  step "stop the proxy with SIGTERM"
  stop_proxy
}

# The installed `tarnwick --protect`, run by the main part below inside
# `unshare --net --mount`: a child's uid protected in a tree of its own
# (OMBREL_ROOT: root's configuration copied from the package's, the system's
# CA store over the real certificates), then unprotected, which must leave
# the tree and the namespace's ruleset exactly as they were.
protect_checks() {
  local root=$1 sys=$1/sys child=64199
  mkdir -p "$sys/etc/ssl/certs" "$sys/usr/share" "$sys/usr/local/share/ca-certificates" \
    "$sys/var/lib/ombrel"
  cp -a /etc/ombrel "$sys/etc/ombrel"
  chown ombrel:ombrel "$sys/var/lib/ombrel"
  chmod 700 "$sys/var/lib/ombrel"
  cp /etc/ca-certificates.conf "$sys/etc/ca-certificates.conf"
  ln -s /usr/share/ca-certificates "$sys/usr/share/ca-certificates"
  local store=(--certsconf "$sys/etc/ca-certificates.conf" --certsdir "$sys/usr/share/ca-certificates"
    --localcertsdir "$sys/usr/local/share/ca-certificates" --etccertsdir "$sys/etc/ssl/certs"
    --hooksdir "$sys/etc/ca-certificates/update.d")
  update-ca-certificates "${store[@]}" >/dev/null
  snapshot() {
    (cd "$sys" && find . -path ./var/lib/ombrel -prune -o -printf '%p %U:%G %m %l\n' | sort &&
      find . -path ./var/lib/ombrel -prune -o -type f -print0 | sort -z | xargs -0 sha256sum)
    nft list ruleset
  }
  snapshot >"$root/protect-before"
  local said
  said=$(OMBREL_ROOT=$sys /usr/bin/tarnwick --protect "$child" 2>&1) ||
    fail "tarnwick --protect $child: $said"
  local table
  table=$(nft list table inet ombrel) || fail "no table inet ombrel: $(nft list ruleset)"
  grep -q "meta skuid $child jump protected" <<<"$table" ||
    fail "no rules for $child: $(nft list ruleset)"
  grep -q "Accounts=$child" "$sys/etc/ombrel/tarnwick.ini" || fail "[Protect] Accounts lacks $child"
  grep -q "ombrel-filter-ca.pem" <(ls "$sys/etc/ssl/certs") || fail "the CA is not in the store"
  [ "$(stat -c %U "$sys/var/lib/ombrel/ca/ca.key")" = ombrel ] || fail "the CA key is not ombrel's"
  said=$(OMBREL_ROOT=$sys /usr/bin/tarnwick --unprotect --all 2>&1) ||
    fail "tarnwick --unprotect --all: $said"
  snapshot >"$root/protect-after"
  diff "$root/protect-before" "$root/protect-after" >&2 ||
    fail "the tree or the ruleset is not as it was after the last --unprotect"
}

if [ "${1:-}" = --user-checks ]; then
  user_checks "$2" "$3"
  exit 0
fi
if [ "${1:-}" = --protect-checks ]; then
  protect_checks "$2"
  exit 0
fi

debs=(dist/ombrel_*.deb)
[ -f "${debs[0]}" ] || fail "no dist/ombrel_*.deb: run scripts/package.sh first"
[ ${#debs[@]} = 1 ] || fail "more than one package in dist/: ${debs[*]}"
deb=${debs[0]}

missing=()
for p in man-db curl libnss3-tools chromium systemd util-linux iproute2; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

# A user id that no account and no file owner uses, so that the checks see
# only what the package gives a new user.
uid=61000
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done

root=$(mktemp -d /tmp/ombrel-check.XXXXXX)
trap 'rm -rf "$root"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
chmod 755 "$root"
mkdir -p "$root/home" "$root/run" "$root/tmp"
chmod 700 "$root/run"
chown -R "$uid:$uid" "$root/home" "$root/run" "$root/tmp"
echo "package_check: $deb, user id $uid, home $root/home"

step "apt-get install $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$deb" >"$root/apt.log" 2>&1 ||
  { cat "$root/apt.log"; fail "apt-get install ./$deb"; }
dpkg -L ombrel >"$root/files"
export OMBREL_UPSTREAM_VERSION
OMBREL_UPSTREAM_VERSION=$(dpkg-query -W -f='${Version}' ombrel)
OMBREL_UPSTREAM_VERSION=${OMBREL_UPSTREAM_VERSION%-*}

step "the layout: programs in /usr/lib/ombrel, /usr/bin/tarnwick a relative link, defaults, unit, man pages"
[ "$(readlink /usr/bin/tarnwick)" = ../lib/ombrel/tarnwick ] ||
  fail "/usr/bin/tarnwick links to '$(readlink /usr/bin/tarnwick)'"
[ "$(ls /usr/lib/ombrel | tr '\n' ' ')" = "rerav tarnwick " ] ||
  fail "/usr/lib/ombrel holds $(ls /usr/lib/ombrel | tr '\n' ' ')"
for path in /usr/lib/ombrel/tarnwick /usr/lib/ombrel/rerav; do
  [ -x "$path" ] || fail "$path is not an installed program"
done
for name in tarnwick.ini white.txt black.txt black_url.txt danger.txt danger_url.txt danger_img.txt \
            blocked.gif inject.js pages/block.html pages/danger.html; do
  [ -f "/usr/share/ombrel/$name" ] || fail "/usr/share/ombrel/$name is missing"
done
for path in /usr/share/man/man1/tarnwick.1.gz /usr/share/man/man1/rerav.1.gz \
            /usr/share/man/man5/tarnwick.ini.5.gz /usr/lib/systemd/user/tarnwick.service; do
  [ -f "$path" ] || fail "$path is missing"
done
grep -qx 'ExecStart=/usr/lib/ombrel/tarnwick' /usr/lib/systemd/user/tarnwick.service ||
  fail "the unit does not start /usr/lib/ombrel/tarnwick"
[ ! -e /etc/systemd/user/default.target.wants/tarnwick.service ] ||
  fail "the package enabled the unit for every user"
echo "   $(wc -l <"$root/files") paths, under /etc only /etc/ombrel"
! grep '^/etc/' "$root/files" | grep -qv '^/etc/ombrel\(/\|$\)' ||
  fail "the package installs under /etc outside /etc/ombrel: $(grep '^/etc/' "$root/files" | grep -v '^/etc/ombrel')"

step "systemd-analyze verify /usr/lib/systemd/user/tarnwick.service"
said=$(systemd-analyze verify --man=no /usr/lib/systemd/user/tarnwick.service 2>&1) ||
  fail "systemd-analyze: $said"
[ -z "$said" ] || fail "systemd-analyze complains: $said"
# The same check on a unit naming a program that is not there must fail, or
# the check above proves nothing.
sed 's|^ExecStart=.*|ExecStart=/usr/lib/ombrel/no-such-program|' \
  /usr/lib/systemd/user/tarnwick.service >"$root/broken.service"
! systemd-analyze verify --man=no "$root/broken.service" >/dev/null 2>&1 ||
  fail "systemd-analyze accepts a unit whose program is missing: the verification checks nothing"
echo "   accepted; a copy naming a missing program is refused"

step "the machine's service: /etc/ombrel as conffiles, the account ombrel, ombrel-filter.service verified, not enabled"
system_unit=/lib/systemd/system/ombrel-filter.service
conffiles=$(dpkg-query -W -f='${Conffiles}\n' ombrel)
for name in tarnwick.ini white.txt black.txt black_url.txt danger.txt danger_url.txt danger_img.txt \
            blocked.gif inject.js; do
  [ -f "/etc/ombrel/$name" ] || fail "/etc/ombrel/$name is missing"
  grep -q "^ /etc/ombrel/$name " <<<"$conffiles" || fail "/etc/ombrel/$name is no conffile"
done
getent passwd ombrel >/dev/null || fail "no account ombrel"
[ -f /usr/lib/sysusers.d/ombrel.conf ] || fail "/usr/lib/sysusers.d/ombrel.conf is missing"
[ -f "$system_unit" ] || fail "$system_unit is missing"
said=$(systemd-analyze verify --man=no "$system_unit" 2>&1) || fail "systemd-analyze: $said"
[ -z "$said" ] || fail "systemd-analyze complains about $system_unit: $said"
[ ! -e /etc/systemd/system/multi-user.target.wants/ombrel-filter.service ] ||
  fail "the package enabled ombrel-filter.service"
said=$(OMBREL_ROOT= /usr/lib/ombrel/tarnwick --system --check 2>&1) ||
  fail "tarnwick --system --check on the package's configuration: $said"
grep -qx '\[Service\] Port: 3130' <<<"$said" || fail "tarnwick --system --check says: $said"
echo "   $(getent passwd ombrel | cut -d: -f1,3,6,7); unit accepted and not enabled; the default configuration has no problem"

step "tarnwick --protect: ombrel-protect.service verified and enabled; a uid protected and freed again"
protect_unit=/lib/systemd/system/ombrel-protect.service
[ -f "$protect_unit" ] || fail "$protect_unit is missing"
said=$(systemd-analyze verify --man=no "$protect_unit" 2>&1) || fail "systemd-analyze: $said"
[ -z "$said" ] || fail "systemd-analyze complains about $protect_unit: $said"
[ -L /etc/systemd/system/sysinit.target.wants/ombrel-protect.service ] ||
  fail "the package did not enable ombrel-protect.service"
unshare --net --mount -- bash "$0" --protect-checks "$root" || fail "the protect checks"
echo "   the rules loaded and removed, every file of the tree back as it was"

unshare --net -- bash "$0" --user-checks "$root" "$uid" || fail "the user's checks"

ini_sum=$(sha256sum <"$root/home/.config/ombrel/tarnwick.ini")
gone() {
  local path
  while read -r path; do
    [ "$path" != /. ] || continue
    # Conffiles stay until purge.
    if [ "$1" = "apt-get remove" ] && [[ $path == /etc/ombrel* ]]; then continue; fi
    # /lib of a merged /usr is the system's link to usr/lib, never ours.
    if [ -L "$path" ] && [ -d "$path" ]; then continue; fi
    if [ -d "$path" ] && [ ! -L "$path" ]; then
      # A folder stays when another package owns it too.
      ! dpkg -S "$path" >/dev/null 2>&1 || continue
      fail "the folder $path is left after $1"
    fi
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after $1"
  done <"$root/files"
  [ "$(sha256sum <"$root/home/.config/ombrel/tarnwick.ini")" = "$ini_sum" ] ||
    fail "the user's tarnwick.ini changed with $1"
  [ -f "$root/home/.config/ombrel/black.txt" ] || fail "the user's black.txt is gone after $1"
  echo "   none of the package's $(wc -l <"$root/files") paths is left; the user's configuration is as it was"
}

step "apt-get remove ombrel"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq ombrel >"$root/apt.log" 2>&1 ||
  { cat "$root/apt.log"; fail "apt-get remove ombrel"; }
gone "apt-get remove"

step "apt-get purge ombrel"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq ombrel >"$root/apt.log" 2>&1 ||
  { cat "$root/apt.log"; fail "apt-get purge ombrel"; }
! dpkg-query -W -f='${Status}' ombrel 2>/dev/null | grep -q ' installed$\|config-files' ||
  fail "dpkg still knows ombrel: $(dpkg-query -W -f='${Status}' ombrel)"
gone "apt-get purge"
[ ! -e /etc/ombrel ] || fail "/etc/ombrel is left after apt-get purge"
[ ! -e /var/lib/ombrel ] || fail "/var/lib/ombrel is left after apt-get purge"
[ ! -e "$system_unit" ] || fail "$system_unit is left after apt-get purge"
[ ! -e "$protect_unit" ] && [ ! -e /etc/systemd/system/sysinit.target.wants/ombrel-protect.service ] ||
  fail "ombrel-protect.service is left after apt-get purge"
! getent passwd ombrel >/dev/null || fail "the account ombrel is left after apt-get purge"
! getent group ombrel >/dev/null || fail "the group ombrel is left after apt-get purge"
echo "   /etc/ombrel, /var/lib/ombrel, the unit and the account ombrel are gone"

echo "package_check: every check passed"
