#!/usr/bin/env bash
# The demo invoice (200140: 4 pages, 45 positions) as plain pdf, as the
# hybrid e-invoice (zugferd: PDF/A-3b with factur-x.xml) and as the CII XML
# alone, in one hyperfine run from process start to the finished
# tarvoreportN.pdf; the ratios to the plain pdf (wall time, CPU time and
# size). On a loaded machine the CPU figures are the steadier ones.
# Usage: bash bench/report/einvoice.sh [build-folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/report/lib.sh
bench_setup "${1:-build}" bench-einvoice
W=$WORK/w
bench_program_folder "$W"
formats=(pdf zugferd cii)
slot=0
for f in "${formats[@]}"; do
  slot=$((slot + 1))
  printf 'BEREICH=T-TOURISTIK\r\nART=RECHNUNG\r\nNAME=rechnung\r\nFORMAT=%s\r\nPARAM__NR=200140\r\nPARAM_NR=200140\r\n' \
    "$f" >"$W/tarvoreport$slot.ini"
done
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM || true

args=()
slot=0
for f in "${formats[@]}"; do
  slot=$((slot + 1))
  (cd "$W" && ./tarvoreport --WEB --POOL=$slot)
  [ -s "$W/tarvoreport$slot.pdf" ] || { echo "$ME: $f wrote nothing" >&2; cat "$W/tarvoreport.log" >&2; exit 1; }
  args+=(-n "$f" --prepare "rm -f $W/tarvoreport$slot.pdf" "$W/tarvoreport --WEB --POOL=$slot")
done
hyperfine -N --warmup 1 --runs "${RUNS:-10}" --export-json "$WORK/e.json" "${args[@]}"
bench_medians 8 "$WORK"/e.json
echo
python3 - "$WORK/e.json" "$W" <<'PY'
import json, os, sys
runs = json.load(open(sys.argv[1]))["results"]
results = {r["command"]: r["median"] for r in runs}
cpu = {r["command"]: r["user"] + r["system"] for r in runs}
size = {f: os.path.getsize(os.path.join(sys.argv[2], "tarvoreport%d.pdf" % i)) for i, f in enumerate(["pdf", "zugferd", "cii"], 1)}
print("bytes: pdf %d, zugferd %d, cii %d" % (size["pdf"], size["zugferd"], size["cii"]))
print("time  zugferd/pdf %.2f (at most 1.3), cii/pdf %.2f (at most 1.1)" % (results["zugferd"] / results["pdf"], results["cii"] / results["pdf"]))
print("cpu   (user+system, mean) pdf %.1f ms, zugferd %.1f ms, cii %.1f ms: zugferd/pdf %.2f, cii/pdf %.2f"
      % (cpu["pdf"] * 1000, cpu["zugferd"] * 1000, cpu["cii"] * 1000, cpu["zugferd"] / cpu["pdf"], cpu["cii"] / cpu["pdf"]))
print("size  zugferd/pdf %.3f (at most 1.15)" % (size["zugferd"] / size["pdf"]))
PY
