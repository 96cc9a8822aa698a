#!/usr/bin/env bash
# The Debian package on this machine, as root: builds it (and one with a
# higher version) from the programs of the build tree given as the
# argument, checks it with lintian and its units with systemd-analyze,
# installs it with dpkg (no systemd runs here: the maintainer scripts must
# cope), checks files, owners and modes, runs the installed tarvoserver as
# the user tarvo against a database of its own and queries it with the
# installed client tool, rotates the log while the server writes, lets
# tarvo-update refuse what is not a newer tarvo and install what is,
# keeping the edited settings, removes and purges, and checks that nothing
# is left but what Debian keeps after a removal.
#
#   bash tests/package/package_test.sh <cmake build tree>
#
# Leaves the machine as it found it; exits 77 (skipped) when the machine is
# not the test's to change.
set -euo pipefail
build="$(cd "${1:?build tree}" && pwd)"
src="$(cd "$(dirname "$0")/../.." && pwd)"

skip() { echo "SKIPPED: $*"; exit 77; }
[[ $(id -u) == 0 ]] || skip "installing a package needs root"
if dpkg-query -W -f='${Status}' tarvo 2>/dev/null | grep -qv "not-installed"; then
  skip "a tarvo package is installed on this machine"
fi
getent passwd tarvo >/dev/null && skip "the user tarvo exists on this machine"
getent group tarvo >/dev/null && skip "the group tarvo exists on this machine"
for p in /opt/tarvo /etc/opt/tarvo /var/log/tarvo /var/lib/tarvo /etc/logrotate.d/tarvo; do
  [[ -e $p || -L $p ]] && skip "$p exists on this machine"
done

work="$(mktemp -d /tmp/tarvo-package-test.XXXXXXXX)"
chmod 0755 "$work"
server_pid=""
notify_pid=""
database=""
installed_by_us=0
cleanup() {
  set +e
  [[ -n $server_pid ]] && kill -KILL "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [[ -n $notify_pid ]] && kill -KILL "$notify_pid" 2>/dev/null && wait "$notify_pid" 2>/dev/null
  if ((installed_by_us)); then dpkg --purge tarvo >/dev/null 2>&1; fi
  if [[ -n $database ]]; then
    printf "CONNECT 'localhost/3050:%s' USER 'SYSDBA' PASSWORD 'quillfern';\nDROP DATABASE;\n" "$database" |
      isql-fb -q >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { # <description> <command...>
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
# owner:group and octal mode of a path
stat_of() { stat -c '%U:%G %a' "$1" 2>/dev/null; }
expect_stat() { # <path> <owner:group mode>
  local got
  got="$(stat_of "$1")"
  if [[ $got == "$2" ]]; then echo "ok: $1 is $2"; else fail "$1 is '$got', expected '$2'"; fi
}
wait_for() { # <tries of 0.1 s> <command...>
  local n="$1"
  shift
  for ((i = 0; i < n; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

echo "== build the packages"
version="$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)"
newer="$version+pakettest1"
# No debug-symbol package: it is not what is tested, and the slowest part.
export DEB_BUILD_OPTIONS="noautodbgsym ${DEB_BUILD_OPTIONS:-}"
deb="$(bash "$src/scripts/package.sh" --prebuilt "$build" --out "$work/out")"
deb_newer="$(bash "$src/scripts/package.sh" --prebuilt "$build" --out "$work/out-newer" --version "$newer")"
check "package file $(basename "$deb")" test -f "$deb"
check "package file $(basename "$deb_newer")" test -f "$deb_newer"

echo "== lintian"
# Errors and warnings fail; what lintian only mentions (I:) and what the
# package overrides with its reason (debian/tarvo.lintian-overrides) do not.
if lintian --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1; then
  echo "ok: lintian"
else
  fail "lintian"
fi
grep -v "running with root privileges" "$work/lintian.txt" || true

echo "== units"
# systemd-analyze verify needs the installed system; it runs after the
# installation below. The exposure rating reads the unit alone.
mkdir -p "$work/root"
dpkg-deb -x "$deb" "$work/root"
# Exposure as systemd rates it, 0 to 10 (--threshold counts in tenths).
systemd-analyze security --offline=true --root="$work/root" /lib/systemd/system/tarvoserver.service \
  >"$work/security.txt" 2>&1 || true
grep "Overall exposure" "$work/security.txt" || true
check "tarvoserver.service exposure at most 2.5" systemd-analyze security --offline=true --threshold=25 \
  --root="$work/root" /lib/systemd/system/tarvoserver.service >/dev/null 2>&1

echo "== install"
installed_by_us=1
check "dpkg -i" dpkg -i "$deb"
check "installed" test "$(dpkg-query -W -f='${Status} ${Version}' tarvo)" = "install ok installed $version"
check "system user tarvo" test "$(getent passwd tarvo | cut -d: -f6,7)" = "/var/lib/tarvo:/usr/sbin/nologin"
check "tarvo is a system user" test "$(id -u tarvo)" -lt 1000
for program in tarvoserver tarvoreport tarvodienst tarvoclient tarvo-update; do
  expect_stat "/opt/tarvo/$program" "root:root 755"
done
expect_stat /opt/tarvo "root:tarvo 1770"
expect_stat /etc/opt/tarvo "root:tarvo 770"
expect_stat /etc/opt/tarvo/tarvoserver.ini "tarvo:tarvo 640"
expect_stat /var/log/tarvo "tarvo:adm 2750"
expect_stat /var/lib/tarvo "tarvo:tarvo 700"
check "ini link" test "$(readlink /opt/tarvo/tarvoserver.ini)" = /etc/opt/tarvo/tarvoserver.ini
check "server log link" test "$(readlink /opt/tarvo/tarvoserver.log)" = /var/log/tarvo/tarvoserver.log
check "report log link" test "$(readlink /opt/tarvo/tarvoreport.log)" = /var/log/tarvo/tarvoreport.log
check "the ini is a conffile" grep -qx /etc/opt/tarvo/tarvoserver.ini /var/lib/dpkg/info/tarvo.conffiles
check "the service is not enabled before the settings are made" \
  test ! -e /etc/systemd/system/multi-user.target.wants/tarvoserver.service
check "logrotate reads the snippet" logrotate --debug --state "$work/logrotate.state" /etc/logrotate.d/tarvo
# Others can neither list the program folder nor read the settings.
check "others cannot read the program folder" runuser -u nobody -- sh -c '! ls /opt/tarvo 2>/dev/null'
check "others cannot read the settings" runuser -u nobody -- sh -c '! cat /etc/opt/tarvo/tarvoserver.ini 2>/dev/null'
for unit in tarvoserver.service tarvo-update.service; do
  check "systemd-analyze verify $unit (installed)" systemd-analyze verify "/lib/systemd/system/$unit"
done

echo "== run the installed server as tarvo"
data="$(bash "$src/scripts/firebird-start.sh")"
database="$data/pakettest_$$.fdb"
isql-fb -q >"$work/isql.txt" 2>&1 <<SQL || { cat "$work/isql.txt"; fail "test database"; }
SET SQL DIALECT 1;
CREATE DATABASE 'localhost/3050:$database' USER 'SYSDBA' PASSWORD 'quillfern' DEFAULT CHARACTER SET WIN1252;
CREATE TABLE ADRESSEN (NR INTEGER NOT NULL, NAME1 VARCHAR(40));
COMMIT;
INSERT INTO ADRESSEN VALUES (1, 'Paket-Test GmbH');
COMMIT;
SQL
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
key="paket-$$"
ini=/etc/opt/tarvo/tarvoserver.ini
# Edited the way an administrator edits it: the lines in place, CR LF kept.
sed -i -e "s|^TARVO-SERVER-PORT=.*\r\$|TARVO-SERVER-PORT=$port\r|" \
  -e "s|^SICHERHEITSSCHLUESSEL=.*\r\$|SICHERHEITSSCHLUESSEL=$key\r|" \
  -e "s|^DATENBANKPFAD=.*\r\$|DATENBANKPFAD=localhost/3050:$database\r|" "$ini"
# systemd's notification socket, played by a datagram socket that records
# what arrives.
python3 - "$work/notify" "$work/notify.txt" <<'PY' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
with open(sys.argv[2], "a") as f:
    while True:
        f.write(s.recv(4096).decode() + "\n")
        f.flush()
PY
notify_pid=$!
wait_for 100 test -S "$work/notify" || fail "notification socket"
# As the unit starts it: user tarvo, its home, umask 0027, no display,
# systemd's notification socket and watchdog time.
setpriv --reuid=tarvo --regid=tarvo --init-groups \
  env -i HOME=/var/lib/tarvo PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen \
  NOTIFY_SOCKET="$work/notify" WATCHDOG_USEC=3000000 \
  sh -c 'umask 0027; cd /opt/tarvo && exec /opt/tarvo/tarvoserver --AUTOSTART' >"$work/server.out" 2>&1 &
server_pid=$!
answers() { python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null; }
if wait_for 300 answers; then echo "ok: the server listens"; else fail "the server listens"; cat "$work/server.out"; fi
query() {
  /opt/tarvo/tarvoclient --url "http://127.0.0.1:$port" --key "$key" query "SELECT NAME1 FROM ADRESSEN WHERE NR = 1"
}
answer="$(query 2>&1 || true)"
check "query through the installed client tool" grep -q 'Paket-Test GmbH' <<<"$answer"
check "the server runs as tarvo" test "$(ps -o user= -p "$server_pid")" = tarvo
# A report job: the server writes the job file beside the programs and
# starts the worker (the template is missing; the files are what count).
/opt/tarvo/tarvoclient --url "http://127.0.0.1:$port" --key "$key" --out "$work/bericht.pdf" \
  report VERKAUF BESTAETIGUNG FEHLT >/dev/null 2>&1 || true
jobfile="$(ls /opt/tarvo/tarvoreport*.ini 2>/dev/null | head -n 1)"
check "the report job file is written beside the programs" test -n "$jobfile"
[[ -n $jobfile ]] && expect_stat "$jobfile" "tarvo:tarvo 640"
check "the report worker logs through the link" test -s /var/log/tarvo/tarvoreport.log
check "readiness reported" wait_for 100 grep -q "^READY=1" "$work/notify.txt"
check "watchdog pinged" wait_for 100 grep -q "^WATCHDOG=1" "$work/notify.txt"
log=/var/log/tarvo/tarvoserver.log
check "the log is written through the link" grep -q "Listening on Port $port" "$log"
expect_stat "$log" "tarvo:adm 640"
# The server saved its settings at start, through the link.
check "the ini is still a link" test -L /opt/tarvo/tarvoserver.ini
expect_stat "$ini" "tarvo:tarvo 640"
check "the saved ini holds the edited key" grep -q "^SICHERHEITSSCHLUESSEL=$key" "$ini"
# Rotation while the server writes: the old lines stay in the rotated
# file, the next ones go to a new file, none is lost.
check "logrotate rotates" logrotate --force --state "$work/logrotate.state" /etc/logrotate.d/tarvo
check "the rotated log keeps the old lines" grep -q "Listening on Port $port" "$log.1"
answer="$(query 2>&1 || true)"
check "query after the rotation" grep -q 'Paket-Test GmbH' <<<"$answer"
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=""
check "the ending goes to a new log file" grep -q "Server Stopped" "$log"
check "the new log file is not in the rotated one" sh -c "! grep -q 'Server Stopped' '$log.1'"
expect_stat "$log" "tarvo:adm 640"

echo "== tarvo-update"
setup=/opt/tarvo/tarvoserver-setup
as_download() { # <file>: put it where the server downloads to, as the server would
  install -o tarvo -g tarvo -m 0750 "$1" "$setup"
}
refused() { # <file> <reason text>
  as_download "$1"
  if /opt/tarvo/tarvo-update "$setup" >"$work/update.txt" 2>&1; then
    fail "tarvo-update installed $(basename "$1")"
  elif grep -q "^<3>Update refused: .*$2" "$work/update.txt"; then
    echo "ok: tarvo-update refuses $(basename "$1"): $(head -n1 "$work/update.txt")"
  else
    fail "tarvo-update refusal of $(basename "$1"): $(cat "$work/update.txt")"
  fi
  check "nothing was installed" test "$(dpkg-query -W -f='${Version}' tarvo)" = "$version"
}
mkdir -p "$work/fremd/DEBIAN"
printf 'Package: fremd\nVersion: 99\nArchitecture: all\nMaintainer: X <x@example.org>\nDescription: not ours\n' \
  >"$work/fremd/DEBIAN/control"
dpkg-deb -b "$work/fremd" "$work/fremd.deb" >/dev/null
echo "not a package" >"$work/text.deb"
refused "$work/fremd.deb" 'package "fremd" is not tarvo'
refused "$work/text.deb" "not a Debian package"
refused "$deb" "version $version is not newer than the installed $version"
as_download "$deb_newer"
check "tarvo-update installs the newer package" /opt/tarvo/tarvo-update "$setup"
check "upgraded" test "$(dpkg-query -W -f='${Status} ${Version}' tarvo)" = "install ok installed $newer"
check "the download is gone" test ! -e "$setup"
check "the edited settings are kept" grep -q "^SICHERHEITSSCHLUESSEL=$key" "$ini"
check "the edited port is kept" grep -q "^TARVO-SERVER-PORT=$port" "$ini"
expect_stat "$ini" "tarvo:tarvo 640"
expect_stat /opt/tarvo "root:tarvo 1770"

echo "== remove"
# What the programs leave beside themselves goes with the package.
runuser -u tarvo -- sh -c 'mkdir -p /opt/tarvo/cache && echo x >/opt/tarvo/cache/abc.pdf &&
  echo x >/opt/tarvo/tarvoreport1.ini && echo x >/opt/tarvo/tarvoreport1.pdf &&
  echo x >/opt/tarvo/tarvoreport1.err && echo x >/opt/tarvo/tarvoreport2.rtf &&
  echo x >/opt/tarvo/tarvoserver-update.state'
check "dpkg -r" dpkg -r tarvo
check "the programs are gone" test ! -e /opt/tarvo
check "the unit is gone" test ! -e /lib/systemd/system/tarvoserver.service
check "the settings stay after a removal" test -f "$ini"
check "the logs stay after a removal" test -f "$log"
check "the user stays after a removal" getent passwd tarvo

echo "== purge"
check "dpkg -P" dpkg -P tarvo
installed_by_us=0
for p in /opt/tarvo /etc/opt/tarvo /var/log/tarvo /var/lib/tarvo /etc/logrotate.d/tarvo \
  /usr/share/doc/tarvo /usr/share/polkit-1/rules.d/tarvo-update.rules; do
  check "$p is gone" test ! -e "$p"
done
check "the user is gone" sh -c '! getent passwd tarvo'
check "the group is gone" sh -c '! getent group tarvo'
check "dpkg forgot the package" sh -c "! dpkg-query -W -f='\${Status}' tarvo 2>/dev/null | grep -q installed"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
