#!/usr/bin/env bash
# Installs everything (Debian packages, USearch headers, the quillfen package) and
# runs the main job: ingest the sample folder, then a hybrid search with its
# explanation.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${PYTHON:-python3}"
cd "$root"

bash scripts/bootstrap.sh
"$python" -m pip install -q --disable-pip-version-check ".[test]" 2>&1 \
    | { grep -v "Running pip as the 'root' user" || true; }

db="build/demo/quillfen.db"
mkdir -p "$(dirname "$db")"
quillfen="$("$python" -c 'import sys, os; print(os.path.join(os.path.dirname(sys.executable), "quillfen"))')"
[[ -x "$quillfen" ]] || quillfen="quillfen"

"$quillfen" --db "$db" ingest examples/sample --window 60 --overlap 10
"$quillfen" --db "$db" search "how does rank fusion merge dense and sparse results" --explain -k 5
