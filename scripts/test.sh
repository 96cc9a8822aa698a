#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test; then
# builds the test programs named below once more with AddressSanitizer +
# UndefinedBehaviorSanitizer and runs their tests again, and runs the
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

# AddressSanitizer + UndefinedBehaviorSanitizer: the test programs of the
# configuration, database layer, protocol, web module and spooler, whose
# code takes the bytes of requests, files and the database, and the
# listener's end-to-end tests over loopback (with the client tool and the
# listener host they start). The tests under tests/ that start the report
# worker, the windows and the Watchdog are not in it yet.
ASAN_TARGETS=(common_tests server_protocol_tests server_web_tests server_spool_tests
              server_e2e_tests tarvoclient tarvo_webserver_host)
# Tests of the built programs left out (a regular expression): the
# Firebird restart, which restarts the shared server, ran above; the two
# listener tests that measure the server's peak memory, which the
# sanitizer's own shadow memory and quarantine inflate; and the connection
# failure test, in whose process the leak check at exit crashes while it
# stops the threads fbclient leaves after failed attaches (the test itself
# passes; the crash is in LeakSanitizer's thread suspension).
ASAN_SKIP='firebird_restart|ListenerTest\.(ExecuteStreamValueIsStreamedToTheBlob|UnauthenticatedUploadsDoNotGrowTheServer)$|^IBTarvoConnectDb\.ConnectionFailuresCarryTheServersText$'
# ThreadSanitizer: the tests whose threads share state and that have come
# through clean: the log writer, the attachment pool (the database hold)
# and the spooler. The listener, host and concurrency tests
# (WebServerLifecycle, Concurrency, ServerHost, TarvoserverProgram in
# server_e2e_tests and host_tests) are the next to add.
TSAN_TARGETS=(common_tests server_web_tests server_spool_tests)
TSAN_TESTS='^(LogWriter|AttachmentPool|Spooler)'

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
# Test programs not named in a pass are not built there; their place-holder
# entries (<name>_NOT_BUILT) are left out of the run.
sanitizer_build() {  # <dir> <sanitizer> <targets...>
  local dir="$1" sanitizer="$2"
  shift 2
  # GCC's flow warnings are unreliable under the sanitizers' instrumentation
  # (maybe-uninitialized inside the standard library), so no -Werror here.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_WERROR=OFF \
    -DTARVO_BUILD_BENCH=OFF -DTARVO_SANITIZE="$sanitizer" "${launcher[@]}"
  cmake --build "$dir" -j "$jobs" --target "$@"
}

supp="$PWD/scripts/sanitizers"
stamp "AddressSanitizer build"
sanitizer_build build-asan address "${ASAN_TARGETS[@]}"
stamp "AddressSanitizer tests"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0" \
LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -E "_NOT_BUILT|$ASAN_SKIP"

stamp "ThreadSanitizer build"
sanitizer_build build-tsan thread "${TSAN_TARGETS[@]}"
stamp "ThreadSanitizer tests"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 -R "$TSAN_TESTS" -E _NOT_BUILT
stamp "done"
