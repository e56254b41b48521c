#!/usr/bin/env bash
# CTest entry of the browser test: installs the test's npm packages (from the lock file) into a
# directory of the build tree, then runs the test binary, which starts the worker and the driver.
#   run.sh WORK_DIR TEST_BINARY
# Without Chromium or Node.js the test is skipped (exit 77) when run by hand, and fails under
# scripts/test (TARVEN_TEST_REQUIRE_SERVERS=1).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1 binary=$2

missing=""
command -v node >/dev/null 2>&1 || missing="node"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
[ -x "${CHROMIUM:-/usr/bin/chromium}" ] || missing="$missing chromium"
if [ -n "$missing" ]; then
  echo "browser test: missing$missing (scripts/setup installs them)" >&2
  if [ "${TARVEN_TEST_REQUIRE_SERVERS:-}" = 1 ]; then exit 1; fi
  exit 77
fi

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/console_check.mjs" "$work/"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.installed-lock" 2>/dev/null; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$work/node_modules/.installed-lock"
fi
export CONSOLE_NODE="$(command -v node)" CONSOLE_DRIVER="$work/console_check.mjs" \
  CONSOLE_SCREENSHOT="$work/console.png"
exec "$binary"
