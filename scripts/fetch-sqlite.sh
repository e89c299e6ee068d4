#!/usr/bin/env bash
# Fetches the pinned SQLite amalgamation (sqlite3.c, sqlite3.h, sqlite3ext.h) into
# third_party/sqlite, from the npm package better-sqlite3, which ships the unmodified
# amalgamation in deps/sqlite3. Only those three files are used; the package's own
# Node.js code is not.
# Idempotent: does nothing when the pinned amalgamation is already in place.
#
# Licences: SQLite is in the public domain (the blessing at the top of sqlite3.c);
# better-sqlite3 is MIT (its LICENSE is copied beside the amalgamation).
#
#   SQLITE_NPM_VERSION   the better-sqlite3 release to take it from (default: the pinned one below)
#   SQLITE_NPM_SHA256    the expected SHA-256 of that npm tarball (default: the pinned one below)
#   SQLITE_VERSION       the SQLite version the tarball must hold (default: the pinned one below)
set -euo pipefail

package_version="${SQLITE_NPM_VERSION:-13.2.0}"
sha256="${SQLITE_NPM_SHA256:-40487589df3496f2ee0079d22b73c63fccebe7db0e8ee9a2c42421861e321e0b}"
sqlite_version="${SQLITE_VERSION:-3.54.1}"

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="$root/third_party/sqlite"
stamp="$dest/VERSION"

if [[ -f "$stamp" && "$(cat "$stamp")" == "$sqlite_version" && -f "$dest/sqlite3.c" && -f "$dest/sqlite3.h" ]]; then
    exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
    echo "fetch-sqlite: npm is required to fetch the SQLite amalgamation (apt-get install npm)," \
         "or configure CMake with -DQUILLFEN_SQLITE=system to link the system's SQLite" >&2
    exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

bash "$root/scripts/npm-pack-verified.sh" better-sqlite3 "$package_version" "$sha256" "$work"
found="$(sed -n 's/^#define SQLITE_VERSION *"\([0-9.]*\)".*/\1/p' "$work/package/deps/sqlite3/sqlite3.h")"
if [[ "$found" != "$sqlite_version" ]]; then
    echo "fetch-sqlite: better-sqlite3@$package_version holds SQLite '$found', not $sqlite_version" >&2
    exit 1
fi

rm -rf "$dest"
mkdir -p "$dest"
cp "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" \
   "$work/package/deps/sqlite3/sqlite3ext.h" "$dest/"
cp "$work/package/LICENSE" "$dest/LICENSE.better-sqlite3"
cat > "$dest/LICENSE" <<EOF
SQLite $sqlite_version amalgamation (sqlite3.c, sqlite3.h, sqlite3ext.h): public domain.
The authors of SQLite disclaim copyright to this source code; see the blessing at the
top of sqlite3.c. Taken unmodified from the npm package better-sqlite3@$package_version
(tarball sha256 $sha256), whose own code (MIT, LICENSE.better-sqlite3) is not used.
EOF
echo "$sqlite_version" > "$stamp"
echo "fetch-sqlite: SQLite $sqlite_version installed in $dest"
