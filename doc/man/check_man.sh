#!/usr/bin/env bash
# Checks the man pages: mandoc finds nothing to warn about, each page renders,
# and none has gone stale against the programs and the code they describe:
# every option that `tarnwick --help` and `rerav --help` print, every key the
# proxy reads in its own sections (in the section the page gives it), every
# control word and every key of rerav.ini is in its page.
#
# Usage: check_man.sh MAN_DIR TARNWICK RERAV SOURCE_DIR
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 MAN_DIR TARNWICK RERAV SOURCE_DIR" >&2
  exit 2
fi
man_dir=$1
tarnwick=$2
rerav=$3
source_dir=$4

if ! command -v mandoc >/dev/null; then
  echo "FAIL: mandoc is not installed (scripts/deps.sh installs it)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The programs run here see folders of their own, never the user's.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_STATE_HOME="$work/home/.local/state" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

pages=(tarnwick.1 rerav.1 tarnwick.ini.5)

# A page as a reader sees it, without bold and underline, each paragraph on
# one line so that no name is split where the line breaks.
render() {
  mandoc -T ascii -O width=1000 "$man_dir/$1" | sed 's/.\x08//g'
}

# The lines of section (or subsection) `$2` of rendered text `$1`: from its
# heading to the next heading of the same or a higher level.
section_of() {
  awk -v title="$2" '
    function level(line) {
      if (line ~ /^[^ ]/) return 1
      if (line ~ /^   [^ ]/) return 2
      return 0
    }
    {
      l = level($0)
      heading = $0
      sub(/^ +/, "", heading)
      if (inside && l > 0 && l <= depth) exit
      if (!inside && l > 0 && heading == title) { inside = 1; depth = l; next }
      if (inside) print
    }' <<<"$1"
}

# True when `$2` stands in text `$1` as a whole name, not as part of a longer one.
has_name() {
  grep -qE -- "(^|[^A-Za-z0-9_-])$(sed 's/[][\.*^$]/\\&/g' <<<"$2")([^A-Za-z0-9_-]|$)" <<<"$1"
}

for page in "${pages[@]}"; do
  if ! out=$(mandoc -T lint -W warning "$man_dir/$page" 2>&1) || [ -n "$out" ]; then
    fail "mandoc -T lint -W warning $page:"$'\n'"$out"
  fi
  if ! text=$(render "$page") || ! grep -q '^NAME' <<<"$text"; then
    fail "$page does not render with mandoc"
  fi
  # man-db, when installed, renders through its own formatter.
  if command -v man >/dev/null && man --version 2>/dev/null | grep -q '^man '; then
    if ! text=$(MANPAGER=cat MANWIDTH=80 man -l "$man_dir/$page" 2>/dev/null) ||
      ! grep -q 'NAME' <<<"$text"; then
      fail "man -l $page does not render"
    fi
  fi
done

tarnwick_page=$(render tarnwick.1)
rerav_page=$(render rerav.1)
ini_page=$(render tarnwick.ini.5)

# Every option of a program's usage text has an entry of its own in the
# page's OPTIONS: a line of that section that starts with it.
check_options() {
  local program=$1 page_name=$2 page=$3 help options entries
  help=$("$program" --help) || fail "$program --help exited with $?"
  options=$(grep -oE -- '--[a-z][a-z-]*[a-z]' <<<"$help" | sort -u)
  if [ "$(wc -l <<<"$options")" -lt 3 ]; then
    fail "$program --help lists too few options to be read: $options"
  fi
  entries=$(section_of "$page" "OPTIONS" | sed -n 's/^     \([^ ]\)/\1/p')
  for option in $options; do
    grep -qE -- "^$option([^A-Za-z0-9_-]|\$)" <<<"$entries" ||
      fail "$page_name has no entry for $option under OPTIONS, which --help prints"
  done
}
check_options "$tarnwick" tarnwick.1 "$tarnwick_page"
check_options "$rerav" rerav.1 "$rerav_page"

# The keys the proxy reads, from the two tables in proxy_config.cpp, as
# "Section Key" lines: kKeyFields entries {kSection, "Key", ...} and
# kReadOnlyKeys entries {kSection, kKey}, the constants resolved.
config_source="$source_dir/config/proxy_config.cpp"
keys=$(awk '
  match($0, /^const char k[A-Za-z0-9]+\[\] = "[^"]*";/) {
    name = $3; sub(/\[\]$/, "", name)
    value = $0; sub(/^[^"]*"/, "", value); sub(/".*$/, "", value)
    constant[name] = value
  }
  match($0, /^ *\{k[A-Za-z0-9]+, *("[^"]+"|k[A-Za-z0-9]+)[,}]/) {
    entry = substr($0, RSTART, RLENGTH)
    sub(/^ *\{/, "", entry); sub(/[,}]$/, "", entry)
    split(entry, part, /, */)
    key = part[2]
    if (key ~ /^"/) { gsub(/"/, "", key) } else { key = constant[key] }
    if (part[1] in constant && key != "") print constant[part[1]], key
  }' "$config_source")
if [ "$(wc -l <<<"$keys")" -lt 17 ]; then
  fail "the key tables of $config_source could not be read: got"$'\n'"$keys"
fi

# The list must be what the proxy reads: an ini with every one of them,
# each empty, gives `tarnwick --check` nothing to report. The program runs
# from a folder of its own, where that ini makes a portable installation.
mkdir -p "$work/portable"
ln "$tarnwick" "$work/portable/tarnwick" 2>/dev/null || cp "$tarnwick" "$work/portable/tarnwick"
awk '$1 != section { section = $1; print "[" section "]" } { print $2 "=" }' \
  <<<"$keys" >"$work/portable/tarnwick.ini"
if ! report=$("$work/portable/tarnwick" --check 2>&1); then
  fail "tarnwick --check on every key read from $config_source:"$'\n'"$report"
fi

while read -r section key; do
  block=$(section_of "$ini_page" "[$section]")
  if [ -z "$block" ]; then
    fail "tarnwick.ini.5 has no subsection [$section]"
  elif ! has_name "$block" "$key"; then
    fail "tarnwick.ini.5 lacks key $key in [$section]"
  fi
done <<<"$keys"

# Every control word of the table is described under CONTROL COMMANDS.
words=$(sed -n 's/^ *{ECC_[A-Z_]*, "\([a-z_]*\)".*/\1/p' "$source_dir/proxy/control_command.cpp")
[ -n "$words" ] || fail "no control words found in proxy/control_command.cpp"
commands=$(section_of "$tarnwick_page" "CONTROL COMMANDS")
for word in $words; do
  has_name "$commands" "$word" || fail "tarnwick.1 lacks control command $word"
done

# Every key of rerav.ini is under SETTINGS.
rerav_keys=$(sed -n 's/.*GetProfileString(kOption, "\([A-Za-z]*\)".*/\1/p' \
  "$source_dir/updater/rerav_settings.cpp")
[ -n "$rerav_keys" ] || fail "no keys found in updater/rerav_settings.cpp"
settings=$(section_of "$rerav_page" "SETTINGS")
for key in $rerav_keys; do
  has_name "$settings" "$key" || fail "rerav.1 lacks rerav.ini key $key"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "man pages: lint clean, rendered, up to date"
