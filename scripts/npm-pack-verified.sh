#!/usr/bin/env bash
# Fetches one (unscoped) npm package's tarball, checks its SHA-256 and unpacks it: the
# step that the scripts fetching pinned third-party sources from the npm registry share.
#
#   scripts/npm-pack-verified.sh NAME VERSION SHA256 DIR
#
# Leaves the package's files in DIR/package. Needs npm.
set -euo pipefail

if (($# != 4)); then
    echo "usage: scripts/npm-pack-verified.sh NAME VERSION SHA256 DIR" >&2
    exit 2
fi
name="$1" version="$2" sha256="$3" dir="$4"

echo "npm-pack-verified: fetching $name@$version from the npm registry"
(cd "$dir" && npm pack --silent "$name@$version" >/dev/null)
tarball="$dir/$name-$version.tgz"
if [[ ! -f "$tarball" ]]; then
    echo "npm-pack-verified: npm pack did not produce $tarball" >&2
    exit 1
fi

actual="$(sha256sum "$tarball" | cut -d' ' -f1)"
if [[ "$actual" != "$sha256" ]]; then
    echo "npm-pack-verified: checksum mismatch for $name@$version: expected $sha256, got $actual" >&2
    exit 1
fi
tar -xzf "$tarball" -C "$dir"
