#!/usr/bin/env bash
# Configures a copy of the sources whose pages/ has no installed npm packages, as a packager's
# build would see them: the configure step must fail and say how to go on, unless the stand-in
# page is asked for. Prints "N passed, N failed".
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tar -C "$here" --exclude=./build --exclude=./.git --exclude=node_modules -cf - . |
  tar -C "$work" -xf - || {
  echo "FAIL copying the sources"
  exit 1
}

passed=0
failed=0
configure() {
  cmake -S "$work" -B "$work/build-$1" -G Ninja -DQUILLOR_BUILD_TESTS=OFF \
    -DQUILLOR_BUILD_BENCH=OFF "${@:2}" >"$work/$1.log" 2>&1
}
check() {
  if [ "$2" = yes ]; then
    passed=$((passed + 1))
  else
    echo "FAIL $1"
    sed 's/^/    /' "$work/$3.log" | tail -20
    failed=$((failed + 1))
  fi
}

if configure plain; then ok=no; else ok=yes; fi
check "configuring without the page packages must fail" "$ok" plain
if grep -q "cannot be built" "$work/plain.log" && grep -q "scripts/install-deps" "$work/plain.log" &&
  grep -q "QUILLOR_STAND_IN_PAGES=ON" "$work/plain.log"; then ok=yes; else ok=no; fi
check "the failure names the cause and both ways on" "$ok" plain

if configure stand-in -DQUILLOR_STAND_IN_PAGES=ON; then ok=yes; else ok=no; fi
check "the stand-in page asked for explicitly configures" "$ok" stand-in
if grep -q "embedding the stand-in page" "$work/stand-in.log"; then ok=yes; else ok=no; fi
check "the stand-in build says what it embeds" "$ok" stand-in

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
