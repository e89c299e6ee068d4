#!/usr/bin/env bash
# Installs everything (Debian packages, USearch headers, the quillfen package) and
# runs the main job.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${PYTHON:-python3}"
cd "$root"

bash scripts/bootstrap.sh
"$python" -m pip install -q --disable-pip-version-check ".[test]" 2>&1 \
    | grep -v "Running pip as the 'root' user" || true

"$python" examples/chunk_text_example.py
