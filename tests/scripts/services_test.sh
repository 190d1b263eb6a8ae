#!/usr/bin/env bash
# scripts/services over a table of builds and environments: which services count as named, and
# so whether scripts/run starts against the local test stack (nothing named) or the configured
# services. Prints "N passed, N failed".
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

placeholders='QUILLOR_GATEWAY_HOST:STRING=gateway.quillor.invalid
QUILLOR_BUILTIN_APP_URL:STRING=https://app.quillor.invalid/
QUILLOR_ACCOUNT_HOST:STRING=account.quillor.invalid'

passed=0
failed=0
# case NAME EXPECTED(named services, comma-separated, or "none") CACHE [VAR=VALUE...]
case_() {
  local name=$1 expected=$2 cache=$3
  shift 3
  mkdir -p "$work/$name"
  printf '%s\n' "$cache" >"$work/$name/CMakeCache.txt"
  local out got
  out=$(env -u QUILLOR_GATEWAY_URL -u QUILLOR_APP_URL -u QUILLOR_ACCOUNT_URL "$@" \
    "$here/scripts/services" "$work/$name") || {
    echo "FAIL $name: scripts/services failed"
    failed=$((failed + 1))
    return
  }
  got=$(awk -F'\t' '$2 == "named" { printf "%s%s", sep, $1; sep = "," }' <<<"$out")
  [ -n "$got" ] || got=none
  if [ "$got" = "$expected" ] && [ "$(wc -l <<<"$out")" -eq 3 ]; then
    passed=$((passed + 1))
  else
    echo "FAIL $name: named $got, expected $expected"
    echo "$out" | sed 's/^/    /'
    failed=$((failed + 1))
  fi
}

case_ built-in-placeholders none "$placeholders"
case_ settings-absent none ""
case_ blank-variables none "$placeholders" QUILLOR_GATEWAY_URL="  " QUILLOR_APP_URL=""
case_ placeholder-upper-case-with-dot none "QUILLOR_GATEWAY_HOST:STRING=GATEWAY.QUILLOR.INVALID.
QUILLOR_BUILTIN_APP_URL:STRING=https://user@app.quillor.invalid:8443/path"
case_ gateway-variable gateway "$placeholders" QUILLOR_GATEWAY_URL=ws://127.0.0.1:9000/v1/stream
case_ app-variable web-app "$placeholders" QUILLOR_APP_URL=https://app.example.org/
case_ account-variable account "$placeholders" QUILLOR_ACCOUNT_URL=https://account.example.org
case_ gateway-build-setting gateway "QUILLOR_GATEWAY_HOST:STRING=gateway.example.org:8443
QUILLOR_BUILTIN_APP_URL:STRING=https://app.quillor.invalid/"
case_ app-build-setting web-app "QUILLOR_GATEWAY_HOST:STRING=gateway.quillor.invalid
QUILLOR_BUILTIN_APP_URL:STRING=https://app.example.org/"
case_ host-only-ends-like-invalid gateway "QUILLOR_GATEWAY_HOST:STRING=gateway.notinvalid"
case_ ipv6-literal gateway "QUILLOR_GATEWAY_HOST:STRING=[::1]:8443"
case_ all-named gateway,web-app,account "QUILLOR_GATEWAY_HOST:STRING=gateway.example.org
QUILLOR_BUILTIN_APP_URL:STRING=https://app.example.org/
QUILLOR_ACCOUNT_HOST:STRING=account.example.org"
case_ variable-over-placeholder-build gateway,web-app "$placeholders" \
  QUILLOR_GATEWAY_URL=wss://g.example.org/v1/stream QUILLOR_APP_URL=https://a.example.org/

# No build at all is an error, not "nothing configured".
if "$here/scripts/services" "$work/no-such-build" >/dev/null 2>&1; then
  echo "FAIL missing-build: answered without a CMakeCache.txt"
  failed=$((failed + 1))
else
  passed=$((passed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
