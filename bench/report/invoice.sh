#!/usr/bin/env bash
# The demo invoice (4 pages, 45 bar codes, a GiroCode) in every export
# format, this build against a baseline worker (an earlier build with the
# demo content of its own revision), in one hyperfine run from process
# start to the finished tarvoreportN.pdf; the sizes of the files; and how
# long LibreOffice Writer takes to open the invoice's and the
# confirmation's RTF (headless conversion to PDF, wall time).
# Usage: bash bench/report/invoice.sh BASELINE-BINARY BASELINE-DEMO-SQL [build-folder]
#   e.g. git show main:scripts/demo/20-report.sql >/tmp/alt.sql
#        bash bench/report/invoice.sh /path/to/main/build/bin/tarvoreport /tmp/alt.sql
set -euo pipefail
cd "$(dirname "$0")/../.."
BASE=${1:?usage: invoice.sh BASELINE-BINARY BASELINE-DEMO-SQL [build-folder]}
BASE_SQL=${2:?usage: invoice.sh BASELINE-BINARY BASELINE-DEMO-SQL [build-folder]}
. bench/report/lib.sh
bench_setup "${3:-build}" bench-invoice
command -v soffice >/dev/null || { echo "$ME: soffice missing (scripts/install-deps.sh)" >&2; exit 1; }
# The baseline reads its own demo content from a second database.
DB_NEW=$DB
DB=$(dirname "$DB_NEW")/bench-invoice-alt-$$.fdb
echo "SET SQL DIALECT 1; CREATE DATABASE 'localhost/3050:$DB' USER 'SYSDBA' PASSWORD 'quillfern' DEFAULT CHARACTER SET WIN1252;" \
  | isql-fb -q >/dev/null
DB_ALT=$DB
cleanup_alt() { echo "DROP DATABASE;" | $ISQL "localhost/3050:$DB_ALT" >/dev/null 2>&1 || true; }
trap 'cleanup_alt; DB=$DB_NEW; bench_cleanup' EXIT
bench_sql scripts/schema.sql
bench_sql "$BASE_SQL"
bench_program_folder "$WORK/alt"
cp "$BASE" "$WORK/alt/tarvoreport"
DB=$DB_NEW
bench_program_folder "$WORK/neu"

formats=(pdf rtf csv jpg html htm)
invoice() {
  printf 'BEREICH=T-TOURISTIK\r\nART=RECHNUNG\r\nNAME=rechnung\r\nFORMAT=%s\r\nPARAM__NR=200140\r\nPARAM_NR=200140\r\n' "$1"
}
for d in neu alt; do
  slot=0
  for f in "${formats[@]}"; do
    slot=$((slot + 1))
    invoice "$f" >"$WORK/$d/tarvoreport$slot.ini"
  done
  bench_job rtf 200140 >"$WORK/$d/tarvoreport9.ini"
done
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM || true

args=()
for d in neu alt; do
  slot=0
  for f in "${formats[@]}"; do
    slot=$((slot + 1))
    (cd "$WORK/$d" && ./tarvoreport --WEB --POOL=$slot)
    [ -s "$WORK/$d/tarvoreport$slot.pdf" ] || { echo "$ME: $d $f wrote nothing" >&2; cat "$WORK/$d/tarvoreport.log" >&2; exit 1; }
    args+=(-n "$d-$f" --prepare "rm -f $WORK/$d/tarvoreport$slot.pdf" "$WORK/$d/tarvoreport --WEB --POOL=$slot")
  done
done
echo "invoice pages: neu $(pdfinfo "$WORK/neu/tarvoreport1.pdf" | grep Pages | tr -s ' ' | cut -d' ' -f2)," \
  "alt $(pdfinfo "$WORK/alt/tarvoreport1.pdf" | grep Pages | tr -s ' ' | cut -d' ' -f2)"
hyperfine -N --warmup 1 --runs "${RUNS:-5}" --export-json "$WORK/i.json" "${args[@]}"
echo
echo "bytes         neu        alt"
slot=0
for f in "${formats[@]}"; do
  slot=$((slot + 1))
  printf '  %-5s %10s %10s\n' "$f" "$(stat -c %s "$WORK/neu/tarvoreport$slot.pdf")" "$(stat -c %s "$WORK/alt/tarvoreport$slot.pdf")"
done
bench_medians 9 "$WORK"/i.json

# LibreOffice Writer opening the RTF: the invoice against the confirmation,
# both from this build; a profile of its own, started once before.
(cd "$WORK/neu" && ./tarvoreport --WEB --POOL=9)
mkdir -p "$WORK/lo"
cp "$WORK/neu/tarvoreport2.pdf" "$WORK/lo/rechnung.rtf"
cp "$WORK/neu/tarvoreport9.pdf" "$WORK/lo/bestaetigung.rtf"
cp "$WORK/alt/tarvoreport2.pdf" "$WORK/lo/rechnung-alt.rtf"
# The profile is created by the first start, not timed.
soffice --headless --norestore "-env:UserInstallation=file://$WORK/lo/profil" --convert-to pdf --outdir "$WORK/lo/out" \
  "$WORK/lo/bestaetigung.rtf" >/dev/null 2>&1
convert() { echo "soffice --headless --norestore -env:UserInstallation=file://$WORK/lo/profil --convert-to pdf --outdir $WORK/lo/out $WORK/lo/$1"; }
hyperfine -N --warmup 1 --runs "${OFFICE_RUNS:-3}" --export-json "$WORK/o.json" \
  -n "office-bestaetigung" "$(convert bestaetigung.rtf)" -n "office-rechnung" "$(convert rechnung.rtf)"
# The baseline's invoice RTF once (it took half a minute).
hyperfine -N --runs 1 --export-json "$WORK/p.json" -n "office-rechnung-alt" "$(convert rechnung-alt.rtf)"
bench_medians 19 "$WORK"/o.json "$WORK"/p.json
