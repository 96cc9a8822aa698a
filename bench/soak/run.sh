#!/bin/bash
# Soak run of the bridge's self-recovery (see soak.cpp): builds bench_soak,
# mounts a small tmpfs as the installation folder (so that the last phase
# can fill the disk under the log), runs the phases and prints the table.
# Bounded: the run gives up at 14 minutes, `timeout` ends it at 15.
#
#   bash bench/soak/run.sh [build-dir]      (as root for the tmpfs)
#
# Without the rights to mount, the folder is a plain one under /tmp and the
# disk-full phase is skipped (the table says so).
set -u
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$here/build}"
cmake --build "$build" --target bench_soak >/dev/null || exit 1

folder="$(mktemp -d /tmp/tarvo-soak.XXXXXX)"
tmpfs=()
# Room for the two programs and the log; the last phase fills the rest.
if mount -t tmpfs -o size=48m,mode=0755 tarvo-soak "$folder" 2>/dev/null; then
  tmpfs=(--tmpfs)
fi
cleanup() {
  # A run ended early leaves its Watchdog and server: end those of this
  # folder only.
  for exe in /proc/[0-9]*/exe; do
    case "$(readlink "$exe" 2>/dev/null)" in
      "$folder"/*) pid="${exe#/proc/}"; kill -KILL "${pid%/exe}" 2>/dev/null ;;
    esac
  done
  if [ ${#tmpfs[@]} -gt 0 ]; then umount -l "$folder" 2>/dev/null; fi
  rm -rf "$folder"
}
trap cleanup EXIT

timeout -k 10 15m "$build/bench/bench_soak" --folder "$folder" "${tmpfs[@]}" --observe 45 --deadline 840
