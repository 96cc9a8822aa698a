#!/usr/bin/env bash
# Builds the Debian package tarvo_<version>_amd64.deb from the source tree
# as it stands (the files git knows, tracked or new, never build output),
# with debhelper from debian/. The package and its debug symbols land in
# build/package/ unless --out says otherwise; the script prints the path
# of the package.
#
#   bash scripts/package.sh [--out DIR] [--version VERSION] [--prebuilt BUILD_DIR]
#
# --version   packages under another version (a changelog entry is added
#             to the copy that is built; the tree is not changed)
# --prebuilt  packages the programs of an existing CMake build tree
#             instead of building them again (the package test uses the
#             tree the tests were built in)
#
# Needs the packages of scripts/install-deps.sh (debhelper among them).
# Compiles go through ccache when it is installed.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
out="$src/build/package"
version=""
prebuilt=""
while (($#)); do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --prebuilt) prebuilt="$(cd "$2" && pwd)"; shift 2 ;;
    *) echo "package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

# The copy is built in a folder of the output folder: the same path every
# time, so that ccache finds the compiles of the previous run (the path is
# part of the compiler's arguments).
mkdir -p "$out"
out="$(cd "$out" && pwd)"
stage="$out/build"
rm -rf "$stage"
trap 'rm -rf "$stage"' EXIT
tree="$stage/tarvo"
mkdir -p "$tree"

# The tree as a clean checkout would have it, plus files not yet committed.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
     tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -xf - -C "$tree"
else
  tar -C "$src" --exclude='./build' --exclude='./build-*' --exclude='./.git' -cf - . | tar -xf - -C "$tree"
fi

if [[ -n "$version" ]]; then
  {
    echo "tarvo ($version) unstable; urgency=medium"
    echo
    echo "  * Built as version $version."
    echo
    echo " -- $(dpkg-parsechangelog -l "$tree/debian/changelog" -S Maintainer)  $(date -R)"
    echo
    cat "$tree/debian/changelog"
  } > "$stage/changelog"
  mv "$stage/changelog" "$tree/debian/changelog"
fi
version="$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)"

cmake_args=""
if command -v ccache >/dev/null; then
  cmake_args="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  export CCACHE_BASEDIR="$tree" CCACHE_NOHASHDIR=1
fi
(
  cd "$tree"
  TARVO_PREBUILT="$prebuilt" TARVO_CMAKE_ARGS="$cmake_args" \
    DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -b --no-sign -j"$(nproc)" >"$stage/build.log" 2>&1
) || {
  tail -n 60 "$stage/build.log" >&2
  echo "package.sh: dpkg-buildpackage failed" >&2
  exit 1
}

arch="$(dpkg --print-architecture)"
for f in "$stage"/*.deb; do
  cp -f "$f" "$out/"
done
echo "$out/tarvo_${version}_${arch}.deb"
