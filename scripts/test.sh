#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test; then
# builds everything once more with AddressSanitizer +
# UndefinedBehaviorSanitizer and runs the whole suite again, and runs the
# multi-threaded tests named below under ThreadSanitizer. Warnings are
# errors in the first build.
#
#   TARVO_SANITIZERS=0 bash scripts/test.sh   leaves out the two sanitizer passes
#
# Compiles go through ccache when it is installed (CCACHE_DIR chooses the
# cache), with paths taken relative to the source tree so that clones share
# the cache.
set -euo pipefail
cd "$(dirname "$0")/.."

# AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite. The
# sanitizer build makes every target of the tree (the benchmarks and the
# fuzz targets are left out by the configuration), so every test program
# and every program a test starts (tarvoserver, tarvoreport, tarvodienst,
# the client tool and the listener host) runs instrumented, and a test
# program added later is in the pass without being named here.
# Tests left out (a regular expression):
# - the Firebird restart, which restarts the shared server; it ran above;
# - the two listener tests that measure the server's peak memory, which the
#   sanitizer's own shadow memory and quarantine inflate.
ASAN_SKIP='firebird_restart|ListenerTest\.(ExecuteStreamValueIsStreamedToTheBlob|UnauthenticatedUploadsDoNotGrowTheServer)$'
# ThreadSanitizer: the tests whose threads share state: the log writer, the
# attachment pool (the database hold), the spooler, the listener
# (WebServerLifecycle, ConcurrencyDb, ListenerTest over loopback, with the
# listener host they start), the host (ServerHost, and TarvoserverProgram,
# which starts tarvoserver), the update's worker thread (AutoUpdate) and
# the event forwarder (EventsTest), and the monitoring answers read while
# requests, report jobs and events are counted (MonitorTest). The programs
# those tests start are built in the same folder, so they run under
# ThreadSanitizer too.
TSAN_TARGETS=(common_tests server_web_tests server_spool_tests server_e2e_tests
              tarvo_webserver_host tarvoclient host_tests tarvoserver tarvodienst events_tests monitoring_tests)
# Left out of them: the three listener tests that measure the server's peak
# memory, which ThreadSanitizer's state for each of the many connection
# threads inflates.
TSAN_SKIP='^ListenerTest\.(ExecuteStreamValueIsStreamedToTheBlob|UnauthenticatedUploadsDoNotGrowTheServer|SlowClientsDoNotStopNormalRequests)$'
TSAN_TESTS='^(LogWriter|AttachmentPool|Spooler|WebServerLifecycle|ConcurrencyDb|ListenerTest|ServerHost|TarvoserverProgram|AutoUpdate|EventsTest|MonitorTest)'

bash scripts/install-deps.sh
bash scripts/firebird-start.sh >/dev/null

jobs="$(nproc)"
# Windows run offscreen in tests; nothing may wait for a person.
export QT_QPA_PLATFORM=offscreen

stamp() { echo "== $(date -u +%H:%M:%S) $*"; }

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
fi

stamp "format and documents"
bash scripts/check-format.sh
python3 scripts/check-docs.py

stamp "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_WERROR=ON "${launcher[@]}"
cmake --build build -j "$jobs"
stamp "tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

if [[ "${TARVO_SANITIZERS:-1}" == 0 ]]; then
  exit 0
fi

# The sanitizer builds leave out the benchmarks and the fuzz targets (those
# carry their own sanitizers and ran above); the Firebird restart ran above.
# The ThreadSanitizer pass builds only the test programs it names; the
# place-holder entries (<name>_NOT_BUILT) of the others are left out of its
# run. The AddressSanitizer pass builds everything, so a place-holder there
# would be a test program that failed to appear, and fails the run.
sanitizer_build() {  # <dir> <sanitizer> [targets...]; no targets: all
  local dir="$1" sanitizer="$2"
  shift 2
  # GCC's flow warnings are unreliable under the sanitizers' instrumentation
  # (maybe-uninitialized inside the standard library), so no -Werror here.
  # -O1 with line tables only: half the compile time of -O2 -g, and still
  # file and line in every report.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_WERROR=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DTARVO_BUILD_BENCH=OFF -DTARVO_SANITIZE="$sanitizer" "${launcher[@]}"
  if (($#)); then
    cmake --build "$dir" -j "$jobs" --target "$@"
  else
    cmake --build "$dir" -j "$jobs"
  fi
}

supp="$PWD/scripts/sanitizers"
# The sanitizers write their reports to files (one per process) rather than
# to standard error: the programs the tests start often have theirs
# discarded or read by the test, and a report there would go unseen. Any
# report file fails the pass, after it has been printed.
sanitizer_reports() {  # <folder>
  local dir="$1" found=0 f
  for f in "$dir"/*; do
    [[ -e "$f" ]] || continue
    found=1
    echo "---- $f"
    cat "$f"
  done
  return "$found"
}
sanitizer_run() {  # <log folder> <ctest arguments...>
  local logs="$1" rc=0
  shift
  rm -rf "$logs"
  mkdir -p "$logs"
  ctest --output-on-failure -j "$jobs" --timeout 900 "$@" || rc=$?
  sanitizer_reports "$logs" || rc=1
  return "$rc"
}

stamp "AddressSanitizer build"
sanitizer_build build-asan address
stamp "AddressSanitizer tests"
logs="$PWD/build-asan/sanitizer-reports"
# intercept_tls_get_addr=0: GCC 12's runtime takes some of the dynamic TLS
# blocks glibc hands out (fbclient's plugins have many) for a header that
# glibc no longer writes, and reads a bogus range from the words before
# them. LeakSanitizer's exit check then crashes in its tracer ("Tracer
# caught signal 11") on every run of the process whose blocks happen to lie
# so. Without the interceptor those blocks are ordinary heap blocks to the
# check, found through the thread descriptors like any other.
ASAN_OPTIONS="intercept_tls_get_addr=0:detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0:log_path=$logs/asan" \
LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp:log_path=$logs/ubsan" \
  sanitizer_run "$logs" --test-dir build-asan -E "$ASAN_SKIP"

stamp "ThreadSanitizer build"
sanitizer_build build-tsan thread "${TSAN_TARGETS[@]}"
stamp "ThreadSanitizer tests"
logs="$PWD/build-tsan/sanitizer-reports"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:log_path=$logs/tsan" \
  sanitizer_run "$logs" --test-dir build-tsan -R "$TSAN_TESTS" -E "_NOT_BUILT|$TSAN_SKIP"
stamp "done"
