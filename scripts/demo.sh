#!/usr/bin/env bash
# Installs what is missing, builds kithsail and runs it on the bundled example
# (example/config): `kithsail discover` finds the calendars and address books
# of every pair, `kithsail sync` brings both sides into agreement, then the
# files of both sides are shown, a change is made on one side and synchronised
# too. Then it starts a Radicale server on a free loopback port and keeps
# the same calendars and contacts in agreement with it (example/remote.config):
# discover creates them on the server, sync uploads them, metasync copies
# their names, and the files the server now holds are shown. Every run
# starts from a fresh copy of example/ in a new directory, so
# the demo can be run again and again; the copy is kept for a closer look.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# The build tree: ./build unless KITHSAIL_BUILD_DIR names another; a new
# one is configured for a release build, an existing one keeps its settings.
build=${KITHSAIL_BUILD_DIR:-build}
scripts/setup.sh
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target kithsail
kithsail=$(cd "$build" && pwd)/kithsail

work=$(mktemp -d "${TMPDIR:-/tmp}/kithsail-demo.XXXXXX")
cp -r example/. "$work"
rm -rf "$work/status"
# Configurations that hold a password are kept readable by their owner only.
chmod 600 "$work"/config "$work"/*.config
cd "$work"

# Runs one kithsail command with the configuration named by $config,
# showing it first. KITHSAIL_ALWAYS_YES is left unset, so `discover` creates
# missing collections without asking.
config=config
run() {
  printf '\n$ kithsail -c %s %s\n' "$config" "$*"
  "$kithsail" -c "$config" "$@"
}

# The title of an item file: its SUMMARY (events) or FN (contacts).
title() {
  grep -m1 -E '^(SUMMARY|FN):' "$1" | sed -E 's/^(SUMMARY|FN)://' | tr -d '\r'
}

# Lists the items of one side: every collection directory with its files
# and their titles, or, for a single calendar file, the events in it.
show_side() {
  local label=$1 place=$2 dir file
  printf '  %s: %s\n' "$label" "$place"
  if [ -f "$place" ]; then
    grep '^SUMMARY:' "$place" | sed 's/^SUMMARY:/      /' | tr -d '\r'
    return
  fi
  [ -d "$place" ] || { printf '      (missing)\n'; return; }
  local dirs
  dirs=$(find "$place" -mindepth 1 -maxdepth 1 -type d | sort)
  for dir in ${dirs:-$place}; do
    [ "$dir" = "$place" ] || printf '    %s/\n' "${dir#"$place"/}"
    for file in $(find "$dir" -maxdepth 1 -type f | sort); do
      printf '      %-44s %s\n' "$(basename "$file")" "$(title "$file")"
    done
  done
}

show() {
  printf '\n== %s\n' "$1"
  echo "pair calendars:"
  show_side "a: calendars_local" calendars
  show_side "b: calendars_backup" backup/calendars
  echo "pair contacts:"
  show_side "a: contacts_local" contacts
  show_side "b: contacts_backup" backup/contacts
  echo "pair holidays:"
  show_side "a: holidays_file" holidays.ics
  show_side "b: holidays_split" backup/holidays
}

show "Before: the example as shipped"
run discover
run sync
show "After the first sync: both sides of every pair hold the same items"

# One change on each side: an event removed from the backup, one added to
# the single calendar file.
rm "$(grep -l "^UID:review@example.org" backup/calendars/work/*.ics)"
{
  grep -v '^END:VCALENDAR' holidays.ics
  printf '%s\r\n' BEGIN:VEVENT UID:midsummer@example.org DTSTAMP:20240101T090000Z \
    'DTSTART;VALUE=DATE:20250620' 'DTEND;VALUE=DATE:20250621' SUMMARY:Midsummer END:VEVENT \
    END:VCALENDAR
} >holidays.new
mv holidays.new holidays.ics
printf '\n== Changed: the quarterly review deleted from backup/calendars/work, Midsummer added to holidays.ics\n'
run sync
show "After the second sync: the deletion and the new event reached the other side"

# --- The same calendars and contacts on a CalDAV and CardDAV server --------
# A Radicale server of the demo's own on a free loopback port, its data in
# the demo directory; stopped when the demo ends.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir radicale
cat >radicale/config <<CONF
[server]
hosts = 127.0.0.1:$port
[auth]
type = none
[storage]
filesystem_folder = $work/radicale/data
CONF
radicale --config radicale/config >radicale/log 2>&1 &
radicale_pid=$!
trap 'kill "$radicale_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
sed "s#127.0.0.1:5232#127.0.0.1:$port#" remote.config >remote.config.new
chmod 600 remote.config.new && mv remote.config.new remote.config

printf '\n== A CalDAV and CardDAV server (Radicale) on 127.0.0.1:%s, user demo\n' "$port"
config=remote.config
run discover
run sync
run metasync

# What the server now holds: Radicale keeps one file per item below
# data/collection-root/{user}/{collection}/.
printf '\n== On the server after the sync\n'
for dir in $(find radicale/data/collection-root/demo -mindepth 1 -maxdepth 1 -type d | sort); do
  printf '    %s/\n' "${dir#radicale/data/collection-root/demo/}"
  for file in $(find "$dir" -maxdepth 1 -type f \( -name '*.ics' -o -name '*.vcf' \) | sort); do
    printf '      %-44s %s\n' "$(basename "$file")" "$(title "$file")"
  done
done

printf '\nThe example ran in %s (status files in %s/status and %s/status-remote).\n' \
  "$work" "$work" "$work"
