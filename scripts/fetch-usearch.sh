#!/usr/bin/env bash
# Fetches the pinned USearch C++ headers from the npm registry into third_party/usearch.
# Idempotent: does nothing when the pinned headers are already in place.
#
#   USEARCH_VERSION   the release to fetch (default: the pinned one below)
#   USEARCH_SHA256    the expected SHA-256 of the npm tarball (default: the pinned one below)
set -euo pipefail

version="${USEARCH_VERSION:-2.26.2}"
sha256="${USEARCH_SHA256:-cb4ed21906924412cb928ac50bc3bdf24b75f6f5840d44101c8d54bfbb424c81}"

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="$root/third_party/usearch"
stamp="$dest/VERSION"

if [[ -f "$stamp" && "$(cat "$stamp")" == "$version" && -f "$dest/include/usearch/index_dense.hpp" ]]; then
    exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
    echo "fetch-usearch: npm is required to fetch the USearch headers (apt-get install npm)," \
         "or configure CMake with -DUSEARCH_INCLUDE_DIR=<dir containing usearch/index_dense.hpp>" >&2
    exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

bash "$root/scripts/npm-pack-verified.sh" usearch "$version" "$sha256" "$work"
rm -rf "$dest"
mkdir -p "$dest/include"
cp -r "$work/package/include/usearch" "$dest/include/"
cp "$work/package/LICENSE" "$dest/LICENSE"
echo "$version" > "$stamp"
echo "fetch-usearch: headers installed in $dest/include"
