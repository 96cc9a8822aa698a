#!/usr/bin/env bash
# The demo confirmation over a booking with 1,200 positions (30 pages), once
# as it is and once with a Code 128 bar code on every position line, timed
# in the same hyperfine run from process start to the finished PDF.
# Usage: bash bench/report/barcodes.sh [build-folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/report/lib.sh
bench_setup "${1:-build}" bench-codes
cat >"$WORK/data.sql" <<'SQL'
INSERT INTO BUCHUNGEN (NR, ANREDE, BRIEFANREDE, VORNAME, NAME, STRASSE, PLZ, ORT, REISE, ABREISE, RUECKREISE, TEILNEHMER, ANZAHLUNG)
  VALUES (2, 'Frau', 'Sehr geehrte Frau Lang', 'Lena', 'Lang', 'Ring 1', '10115', 'Berlin', 'Weltreise', '2027-03-01', '2027-06-30', 2, 5000);
COMMIT;
SQL
bench_positions 2 1200 >>"$WORK/data.sql"
# The same template with a bar code in the position band, stored as "mitcodes".
python3 - "$WORK/data.sql" <<'PY'
import runpy, sys
# The demo generator's helpers (its main part runs only as a program).
ascii_xml = runpy.run_path("scripts/demo/make-20-report.py")["ascii_xml"]
xml = open("scripts/demo/20-report-webformular.xml", encoding="utf-8").read()
code = ('      <barcode name="Code" type="code128" left="60" top="0.5" width="40" height="4.5">'
        'TARVO-[Positionen.BUCHUNGNR]-[Positionen.POS]</barcode>\n')
marker = '    </band>\n    <!-- The total and the VAT'
assert marker in xml
xml = xml.replace(marker, code + marker, 1).replace('name="webformular"', 'name="mitcodes"')
lit = ascii_xml(xml).replace("'", "''")
with open(sys.argv[1], "a", encoding="utf-8") as f:
    f.write("INSERT INTO VORLAGEN (NR, BEREICH, ART, NAME, DOKTYP, STANDARD, DATUM, HAUPTTEXT) VALUES "
            "(GEN_ID(VORLAGENNR, 1), 'T-TOURISTIK', 'BESTAETIGUNG', 'mitcodes', 'F', 'N', '2027-01-01', '%s');\nCOMMIT;\n" % lit)
PY
bench_sql "$WORK/data.sql"

W=$WORK/w
bench_program_folder "$W"
bench_job pdf 2 >"$W/tarvoreport1.ini"
bench_job pdf 2 | sed 's/NAME=webformular/NAME=mitcodes/' >"$W/tarvoreport2.ini"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM || true
for slot in 1 2; do
  (cd "$W" && ./tarvoreport --WEB --POOL=$slot)
  [ -s "$W/tarvoreport$slot.pdf" ] || { echo "$ME: slot $slot wrote nothing" >&2; cat "$W/tarvoreport.log" >&2; exit 1; }
done
echo "without codes: $(pdfinfo "$W/tarvoreport1.pdf" | grep Pages)"
echo "with codes:    $(pdfinfo "$W/tarvoreport2.pdf" | grep Pages)"

hyperfine -N --warmup 1 --runs "${RUNS:-7}" --export-json "$WORK/c.json" \
  -n "ohne Codes" --prepare "rm -f $W/tarvoreport1.pdf" "$W/tarvoreport --WEB --POOL=1" \
  -n "mit Codes" --prepare "rm -f $W/tarvoreport2.pdf" "$W/tarvoreport --WEB --POOL=2"
bench_medians 10 "$WORK"/c.json
python3 - "$WORK/c.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
print("  ratio      %8.2f x (median wall)   %.2f x (mean user+system CPU)" % (
    r["mit Codes"]["median"] / r["ohne Codes"]["median"],
    (r["mit Codes"]["user"] + r["mit Codes"]["system"]) / (r["ohne Codes"]["user"] + r["ohne Codes"]["system"])))
PY
echo "alternating runs:"
python3 bench/report/alternate.py "${ROUNDS:-9}" \
  "ohne Codes" "$W/tarvoreport1.pdf" "$W/tarvoreport --WEB --POOL=1" \
  "mit Codes" "$W/tarvoreport2.pdf" "$W/tarvoreport --WEB --POOL=2"
