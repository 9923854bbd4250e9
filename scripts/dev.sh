#!/usr/bin/env bash
# Set-up, build and test entry point for a fresh Debian 12 machine.
#   scripts/dev.sh demo      install what is missing, build, run `velora demo`
#   scripts/dev.sh test      install what is missing, build, run every test
#   scripts/dev.sh sanitize  the same tests under AddressSanitizer + UBSan
#   scripts/dev.sh fuzz      build the fuzz targets with clang and run each briefly
#   scripts/dev.sh bench     build and run the benchmarks
#   scripts/dev.sh release   a Release build of the product (no tests; warnings of -O3 seen),
#                            its Debian packages velora and velora-gui in build-release/,
#                            lintian on each (no errors), checked unpacked (velora without
#                            Qt), the systemd unit with systemd-analyze verify
# Every build here treats warnings as errors; a plain cmake build does not.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${VELORA_JOBS:-$(nproc)}

packages=(build-essential cmake ninja-build pkg-config git openssl xmlsec1 libxml2-utils
          libssl-dev libxml2-dev libxmlsec1-dev libboost-dev zlib1g-dev
          libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev python3
          qt6-base-dev libsystemd-dev)

install_missing() {  # extra packages...
  local missing=()
  for p in "${packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

configure_build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$here" -B "$here/$dir" -G Ninja -DVELORA_WERROR=ON "$@" >/dev/null
  cmake --build "$here/$dir" -j "$jobs"
}

run_tests() {  # dir
  (cd "$here/$1" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

cmd=${1:-test}
case "$cmd" in
  demo)
    install_missing
    configure_build build -DCMAKE_BUILD_TYPE=Release -DVELORA_TESTS=OFF
    "$here/build/src/app/velora" demo
    ;;
  test)
    install_missing
    configure_build build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORA_TESTS=ON -DVELORA_GUI=ON
    QT_QPA_PLATFORM=offscreen run_tests build-test
    ;;
  sanitize)
    install_missing
    configure_build build-asan -DCMAKE_BUILD_TYPE=Debug -DVELORA_SANITIZE=ON -DVELORA_TESTS=ON
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      run_tests build-asan
    ;;
  fuzz)
    install_missing
    CC=clang CXX=clang++ configure_build build-fuzz -DCMAKE_BUILD_TYPE=Debug -DVELORA_TESTS=OFF -DVELORA_FUZZ=ON
    for f in "$here"/build-fuzz/fuzz/fuzz_*; do
      [ -x "$f" ] || continue
      name=$(basename "$f")
      corpus="$here/build-fuzz/corpus/$name"
      mkdir -p "$corpus"
      [ -d "$here/fuzz/corpus/$name" ] && cp -n "$here/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
      echo "== $name"
      "$f" -max_total_time="${VELORA_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 "$corpus" 2>&1 | tail -n 3
    done
    ;;
  bench)
    install_missing
    configure_build build-bench -DCMAKE_BUILD_TYPE=Release -DVELORA_TESTS=OFF -DVELORA_BENCH=ON
    for b in "$here"/build-bench/bench/bench_*; do [ -x "$b" ] && "$b"; done
    ;;
  release)
    # systemd-analyze verifies the unit; lintian checks the packages;
    # desktop-file-validate the window's desktop entry.
    install_missing systemd lintian desktop-file-utils
    configure_build build-release -DCMAKE_BUILD_TYPE=Release -DVELORA_TESTS=OFF -DVELORA_GUI=ON
    rm -f "$here"/build-release/velora_*.deb "$here"/build-release/velora-gui_*.deb
    (cd "$here/build-release" && cpack -G DEB >cpack.log 2>&1) || { cat "$here/build-release/cpack.log"; exit 1; }
    debs=()
    for name in velora velora-gui; do
      deb=$(ls "$here"/build-release/${name}_*.deb 2>/dev/null | head -1 || true)
      [ -n "$deb" ] || { echo "cpack made no $name package in build-release/" >&2; exit 1; }
      echo "Package: $deb"
      debs+=("$deb")
    done
    # lintian: errors fail the release; warnings are shown.
    for deb in "${debs[@]}"; do
      lintian --fail-on error "$deb" ||
        { echo "lintian found errors in $deb" >&2; exit 1; }
    done
    # The packages unpacked into a throw-away root: their files, that velora
    # depends on no Qt library, that the program runs, the manual pages, the
    # unit and systemd-analyze verify on it.
    rc=0
    bash "$here/tests/package/package_test.sh" "$here/build-release" cpack "${debs[@]}" || rc=$?
    # A skip (77: a tool it needs is missing) fails here: the release must be checked.
    [ "$rc" -eq 0 ] || { echo "The package check of ${debs[*]} did not pass (exit $rc)" >&2; exit 1; }
    ;;
  *)
    echo "usage: scripts/dev.sh demo|test|sanitize|fuzz|bench|release" >&2
    exit 2
    ;;
esac
