#!/usr/bin/env bash
# Do the tests catch the faults they are there for? Puts one small,
# plausible fault at a time into the code (scripts/mutants/<name>.patch),
# rebuilds only the test programs listed for it in scripts/mutants/faults.txt,
# runs the tests listed with it and reports which faults no test caught.
# A tool for developers, not a gate: it reports, and ends with 0 whatever
# it found (1 only when the chosen tests fail on the code as it is).
#
#   bash scripts/mutants.sh                every fault of the list
#   bash scripts/mutants.sh NAME...        only these faults
#   bash scripts/mutants.sh --list         the faults, their programs and tests
#   --no-baseline                          skip the first run of all the chosen tests on the code as it is
#   MUTANTS_BUILD=dir                      the build folder (default: build, configured when missing)
#   MUTANTS_JOBS=n                         parallel tests (default: 2)
#
# Each patch is applied to the working tree and taken out again before the
# next one; the files it touches are saved first and written back on any
# exit, Ctrl-C included, so changes of your own in them survive. Written
# back, they are newer than the objects built from the fault, so the next
# build compiles them again; at the end the script does that itself.
# Logs: <build>/mutants/<name>.build.log and <name>.test.log.
#
# A new fault: change one line, `git diff -- FILE > scripts/mutants/NAME.patch`,
# put what a user would meet in the first lines of the patch (git apply skips
# text before the diff), undo the change, and add a line to faults.txt.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
root=$PWD
list=scripts/mutants/faults.txt
build=${MUTANTS_BUILD:-build}
jobs=${MUTANTS_JOBS:-2}

baseline=1
wanted=()
for arg in "$@"; do
  case "$arg" in
    --no-baseline) baseline=0 ;;
    --list)
      grep -v '^[[:space:]]*\(#\|$\)' "$list"
      exit 0
      ;;
    -h | --help)
      sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*)
      echo "mutants: unknown option $arg" >&2
      exit 2
      ;;
    *) wanted+=("$arg") ;;
  esac
done

names=() targets=() tests=()
while read -r name tgt regex rest; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  if [[ -z "$regex" || -n "$rest" ]]; then
    echo "mutants: $list: expected 'name targets regex' in the line of $name" >&2
    exit 2
  fi
  if ((${#wanted[@]})); then
    keep=0
    for w in "${wanted[@]}"; do [[ "$w" == "$name" ]] && keep=1; done
    ((keep)) || continue
  fi
  [[ -f scripts/mutants/$name.patch ]] || {
    echo "mutants: scripts/mutants/$name.patch is missing" >&2
    exit 2
  }
  names+=("$name") targets+=("$tgt") tests+=("$regex")
done <"$list"
for w in "${wanted[@]}"; do
  grep -q "^${w}[[:space:]]" "$list" || {
    echo "mutants: no fault named $w in $list" >&2
    exit 2
  }
done
((${#names[@]})) || {
  echo "mutants: no faults chosen" >&2
  exit 2
}

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_WERROR=ON "${launcher[@]}" >/dev/null ||
    exit 2
fi
logs="$build/mutants"
mkdir -p "$logs"
saved=$(mktemp -d)
restore=()  # pairs: file, saved copy

# Writes the saved files back (with a new time stamp, see above).
restore_tree() {
  local i
  for ((i = 0; i < ${#restore[@]}; i += 2)); do
    cat "${restore[i + 1]}" >"$root/${restore[i]}"
  done
  restore=()
}
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  restore_tree
  rm -rf "$saved"
}
trap cleanup EXIT
trap 'echo "mutants: interrupted; tree restored" >&2; exit 130' INT TERM

export QT_QPA_PLATFORM=offscreen
all_targets=$(printf '%s\n' "${targets[@]}" | tr ',' '\n' | sort -u | paste -sd,)

build_targets() {  # log, comma-separated targets
  local list
  IFS=, read -ra list <<<"$2"
  cmake --build "$build" -j2 --target "${list[@]}" >"$1" 2>&1
}
run_tests() {  # log, regex
  ctest --test-dir "$build" -R "$2" -j"$jobs" --no-tests=error --output-on-failure >"$1" 2>&1
}
failed_tests() {  # log
  sed -n '/The following tests FAILED:/,$p' "$1" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' |
    sed 's/ *# GetParam().*//' | tr '\n' ' '
}

if ((baseline)); then
  echo "mutants: building $all_targets and running the chosen tests on the code as it is"
  if ! build_targets "$logs/baseline.build.log" "$all_targets"; then
    echo "mutants: the code as it is does not build; see $logs/baseline.build.log" >&2
    exit 1
  fi
  # One run per regex: ctest's regular expressions take only a few groups.
  : >"$logs/baseline.test.log"
  bad=""
  while read -r regex; do
    if ! run_tests "$logs/baseline.part.log" "$regex"; then
      bad+="$(failed_tests "$logs/baseline.part.log")"
      [[ -n "$bad" ]] || bad="(ctest failed for $regex) "
    fi
    cat "$logs/baseline.part.log" >>"$logs/baseline.test.log"
  done < <(printf '%s\n' "${tests[@]}" | sort -u)
  rm -f "$logs/baseline.part.log"
  if [[ -n "$bad" ]]; then
    echo "mutants: tests fail without any fault: $bad" >&2
    echo "mutants: see $logs/baseline.test.log; fix those first (or --no-baseline)" >&2
    exit 1
  fi
fi

missed=()
for ((n = 0; n < ${#names[@]}; ++n)); do
  name=${names[n]}
  patch=scripts/mutants/$name.patch
  if ! git apply --check "$patch" 2>"$logs/$name.build.log"; then
    printf '%-36s NOT APPLIED (the code moved; renew the patch)\n' "$name"
    continue
  fi
  while IFS=$'\t' read -r _ _ file; do
    copy="$saved/$n.${#restore[@]}"
    cp "$file" "$copy"
    restore+=("$file" "$copy")
  done < <(git apply --numstat "$patch")
  git apply "$patch"
  start=$SECONDS
  if ! build_targets "$logs/$name.build.log" "${targets[n]}"; then
    result="NO BUILD (the compiler caught it; see $logs/$name.build.log)"
  elif run_tests "$logs/$name.test.log" "${tests[n]}"; then
    result="MISSED: no test failed"
    missed+=("$name")
  elif grep -q "No tests were found" "$logs/$name.test.log"; then
    result="NO TESTS match ${tests[n]}"
    missed+=("$name")
  else
    caught=$(failed_tests "$logs/$name.test.log")
    result="caught by ${caught:-the tests (see $logs/$name.test.log)}"
  fi
  restore_tree
  printf '%-36s %s [%ds]\n' "$name" "$result" $((SECONDS - start))
done

echo
if ((${#missed[@]})); then
  echo "mutants: faults no test caught: ${missed[*]}"
else
  echo "mutants: every fault was caught"
fi
echo "mutants: rebuilding $all_targets from the restored tree"
build_targets "$logs/restore.build.log" "$all_targets" || echo "mutants: rebuild failed; see $logs/restore.build.log" >&2
exit 0
