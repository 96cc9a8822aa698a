#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test; then
# builds the tests once more with AddressSanitizer + UndefinedBehaviorSanitizer
# and runs the suite again, and runs the multi-threaded server tests under
# ThreadSanitizer. Warnings are errors here.
#
#   TARVO_SANITIZERS=1 bash scripts/test.sh   adds the two sanitizer passes
#
# The sanitizer passes are not yet part of the default run: they have not
# come through clean yet (see docs/architecture.md).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/firebird-start.sh >/dev/null

jobs="$(nproc)"
# Windows run offscreen in tests; nothing may wait for a person.
export QT_QPA_PLATFORM=offscreen

stamp() { echo "== $(date -u +%H:%M:%S) $*"; }

stamp "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_WERROR=ON
cmake --build build -j "$jobs"
stamp "tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

if [[ "${TARVO_SANITIZERS:-0}" == 0 ]]; then
  exit 0
fi

# The sanitizer builds leave out the benchmarks and the fuzz targets (those
# carry their own sanitizers and ran above); the Firebird restart ran above.
sanitizer_build() {  # <dir> <sanitizer> [targets...]
  local dir="$1" sanitizer="$2"
  shift 2
  # GCC's flow warnings are unreliable under the sanitizers' instrumentation
  # (maybe-uninitialized inside the standard library), so no -Werror here.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_WERROR=OFF \
    -DTARVO_BUILD_BENCH=OFF -DTARVO_SANITIZE="$sanitizer"
  if [[ $# -gt 0 ]]; then
    cmake --build "$dir" -j "$jobs" --target "$@"
  else
    cmake --build "$dir" -j "$jobs"
  fi
}

supp="$PWD/scripts/sanitizers"
stamp "AddressSanitizer build"
sanitizer_build build-asan address
stamp "AddressSanitizer tests"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0" \
LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -E 'firebird_restart|fuzz'

# ThreadSanitizer: the listener, the spooler, the host, the log writer and
# the database hold, with the programs the host tests start.
stamp "ThreadSanitizer build"
sanitizer_build build-tsan thread common_tests server_web_tests server_spool_tests server_e2e_tests host_tests
stamp "ThreadSanitizer tests"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 \
    -R '^(LogWriter|AttachmentPool|Spooler|WebServerLifecycle|Concurrency|ServerHost|TarvoserverProgram)'
stamp "done"
