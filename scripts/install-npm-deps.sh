#!/usr/bin/env bash
# Installs the JavaScript packages some tests use (a PowerShell grammar for parsing the
# generated completion script, and a multipart form parser that judges the upload's
# forms) into build/npm, which git ignores. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=build/npm
want=(tree-sitter-powershell@0.26.4 web-tree-sitter@0.27.1 busboy@1.6.0)
if [ -f "$dest/node_modules/web-tree-sitter/package.json" ] &&
   [ -f "$dest/node_modules/tree-sitter-powershell/package.json" ] &&
   [ -f "$dest/node_modules/busboy/package.json" ]; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "install-npm-deps: npm not found; the PowerShell script check and the form check will be skipped" >&2
  exit 0
fi
mkdir -p "$dest"
[ -f "$dest/package.json" ] || echo '{"name":"dravo-test-deps","private":true}' >"$dest/package.json"
npm install --prefix "$dest" --no-package-lock --ignore-scripts --no-audit --no-fund --silent "${want[@]}"
