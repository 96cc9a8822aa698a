#!/usr/bin/env bash
# The one-page demo confirmation from process start to the finished,
# protected PDF, against a baseline worker (an earlier build) in the same
# hyperfine run.
# Usage: bash bench/report/confirmation.sh BASELINE-BINARY [build-folder]
set -euo pipefail
cd "$(dirname "$0")/../.."
BASE=${1:?usage: confirmation.sh BASELINE-BINARY [build-folder]}
. bench/report/lib.sh
bench_setup "${2:-build}" bench-confirm
cat >"$WORK/data.sql" <<'SQL'
INSERT INTO BUCHUNGEN (NR, ANREDE, BRIEFANREDE, VORNAME, NAME, STRASSE, PLZ, ORT, REISE, ABREISE, RUECKREISE, TEILNEHMER, ANZAHLUNG)
  VALUES (3, 'Herr', 'Sehr geehrter Herr Kurz', 'Karl', 'Kurz', 'Weg 2', '20095', 'Hamburg', 'Sylt', '2027-07-01', '2027-07-08', 1, 100);
COMMIT;
SQL
bench_positions 3 3 >>"$WORK/data.sql"
bench_sql "$WORK/data.sql"
bench_program_folder "$WORK/neu"
BIN_NEW=$BIN
BIN=$BASE
bench_program_folder "$WORK/alt"
BIN=$BIN_NEW
for d in neu alt; do bench_job pdf 3 >"$WORK/$d/tarvoreport0.ini"; done
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM || true
for d in neu alt; do
  (cd "$WORK/$d" && ./tarvoreport --WEB --POOL=0)
  echo "$d: $(pdfinfo "$WORK/$d/tarvoreport0.pdf" | grep -E 'Pages|PDF version|Encrypted' | tr -s ' ' | tr '\n' ' ')"
done
hyperfine -N --warmup 2 --runs "${RUNS:-15}" --export-json "$WORK/k.json" \
  -n "heute" --prepare "rm -f $WORK/alt/tarvoreport0.pdf" "$WORK/alt/tarvoreport --WEB --POOL=0" \
  -n "neu" --prepare "rm -f $WORK/neu/tarvoreport0.pdf" "$WORK/neu/tarvoreport --WEB --POOL=0"
bench_medians 6 "$WORK"/k.json
python3 - "$WORK/k.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
print("  ratio  %8.2f x (median wall)   %.2f x (mean user+system CPU)" % (
    r["neu"]["median"] / r["heute"]["median"],
    (r["neu"]["user"] + r["neu"]["system"]) / (r["heute"]["user"] + r["heute"]["system"])))
PY
echo "alternating runs:"
python3 bench/report/alternate.py "${ROUNDS:-25}" \
  heute "$WORK/alt/tarvoreport0.pdf" "$WORK/alt/tarvoreport --WEB --POOL=0" \
  neu "$WORK/neu/tarvoreport0.pdf" "$WORK/neu/tarvoreport --WEB --POOL=0"
