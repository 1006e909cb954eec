#!/usr/bin/env bash
# A product-only build (VELK_BUILD_TESTS=OFF) configures without GoogleTest
# and Qt Test (both made unfindable here) and builds nothing of the tests.
# Usage: product_only_test.sh SOURCE-DIR
set -euo pipefail

source=$1
dir=$(mktemp -d /tmp/velk-product-only.XXXXXX)
trap 'rm -rf "$dir"' EXIT
if ! cmake -S "$source" -B "$dir" -G Ninja -DVELK_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DQt6Test_DIR="$dir/no-qt-test" >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log"
  echo "FAIL: the product-only build does not configure without GoogleTest and Qt Test" >&2
  exit 1
fi
failures=0
for target in bin/tessmoor bin/brevlift bin/quillset bin/velkreg bin/velk-setup lib/libhalvex.so lib/libpemberx.so; do
  grep -q "^build $target:" "$dir/build.ninja" || { echo "FAIL: no $target in the product-only build" >&2; failures=1; }
done
if grep -Eo "libgtest[^ ]*|libQt6Test[^ ]*|bin/tokensim|tests/[a-z_]+_tests?\b" "$dir/build.ninja" | sort -u | grep .; then
  echo "FAIL: the product-only build builds the above" >&2
  failures=1
fi
((failures == 0)) || exit 1
echo "the product alone configures without GoogleTest and Qt Test"
