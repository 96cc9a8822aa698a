#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: packages already present are left alone. Run as root.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git ccache
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # database client and server
  firebird-dev libfbclient2 firebird3.0-server firebird3.0-utils
  # HTTP, TLS, processes; readiness and watchdog notifications to systemd
  libpoco-dev libssl-dev libsystemd-dev
  # the HTTPS listener's tests: certificates by the command line, the
  # protocol versions and ciphers checked from outside
  openssl sslscan
  # windows and report rendering
  qt6-base-dev qt6-base-dev-tools libqt6svg6 fontconfig libgl-dev
  # Qt's own texts in German (qtbase_de.qm) for the server's window
  qt6-translations-l10n
  # the faces templates and the report engine name: DejaVu Sans (the engine's
  # default) and Liberation Sans/Serif/Mono (metric twins of Arial, Times New
  # Roman and Courier New, which templates written on Windows ask for)
  fonts-dejavu-core fonts-liberation2
  # bar codes and 2-D codes; PDF version and protection
  libzint-dev libqpdf-dev
  # scripts and JSON
  liblua5.4-dev nlohmann-json3-dev
  # output checks and tooling used by tests
  poppler-utils unrtf zbar-tools python3 xvfb xauth procps psmisc curl hyperfine
  # the window's screenshots under Xvfb: a notification-area panel
  # (scripts/window-screenshots.sh)
  trayer
  # the Debian package (scripts/package.sh) and its test: building, lintian,
  # the units checked with systemd-analyze, the user, log rotation
  debhelper dpkg-dev lintian systemd adduser logrotate
  # the programs the documents are opened in, run headless by the tests:
  # LibreOffice Writer for the RTF, Chromium's print-to-PDF for the HTML
  libreoffice-writer-nogui chromium
  # monitoring: promtool checks metrics and rules, a real Prometheus scrapes in a test
  prometheus
  # e-invoices: the official EN 16931 checks the tests run (validate-cii,
  # check-facturx): the XML schema with xmllint, the business rules with
  # Saxon-HE on Java, the hybrid PDF with qpdf (and poppler-utils above)
  libxml2-utils libsaxonhe-java default-jre-headless qpdf
  # fuzz targets (libFuzzer); the format check
  clang-14 libclang-rt-14-dev clang-format-14
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The Firebird server package asks for a SYSDBA password through debconf;
# preseed it so the install never waits for a person.
echo "firebird3.0-server shared/firebird/enabled boolean true" | debconf-set-selections
echo "firebird3.0-server shared/firebird/sysdba_password/first_install password quillfern" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
