#!/usr/bin/env bash
# Two builds from the same commit give the same bytes: a fresh clone of the
# commit, in another directory, runs scripts/image (which builds the static
# files from scratch there), and every archive it writes must equal the one
# in OUT_DIR, as must the static files themselves.
#
#   tests/static/same_bytes_test.sh OUT_DIR VERSION    (OUT_DIR: build-image)
#
# The clone borrows this checkout's unpacked target libraries
# (build-static/sysroot-*), which scripts/static keeps by package version,
# and its package lists (build-static/apt-*), so that it downloads nothing
# but what changed in the archive. Prints "ok: ..." and "FAIL: ..." lines, or one
# "skipped: ..." line. Removes the clone.
set -uo pipefail
out=${1:?usage: same_bytes_test.sh OUT_DIR VERSION}
version=${2:?usage: same_bytes_test.sh OUT_DIR VERSION}
src=$(cd "$(dirname "$0")/../.." && pwd)
cd "$src" || exit 1
if ! git rev-parse HEAD >/dev/null 2>&1; then
  echo "skipped: same bytes: not a git checkout"
  exit 0
fi
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "skipped: same bytes: the work tree has uncommitted changes, so its build is not the commit's"
  exit 0
fi
clone=$(mktemp -d)
trap 'rm -rf "$clone"' EXIT
git clone -q --no-hardlinks "$src" "$clone/src" && git -C "$clone/src" checkout -q "$(git rev-parse HEAD)" ||
  { echo "FAIL: cannot clone the commit"; exit 1; }
mkdir -p "$clone/src/build-static"
for d in build-static/sysroot-* build-static/apt-*; do
  [ -d "$d" ] && cp -a "$d" "$clone/src/build-static/"
done
if ! (cd "$clone/src" && scripts/image >"$clone/image.log" 2>&1); then
  echo "FAIL: scripts/image in the clone failed:"
  sed 's/^/    /' "$clone/image.log"
  exit 1
fi
fail=0
for f in "$out"/nimbulink-"$version"-*.tar build-static/nimbulink-"$version"-linux-{amd64,arm64,armhf}; do
  other=$clone/src/$(realpath --relative-to="$src" "$f")
  if cmp -s "$f" "$other"; then
    echo "ok: the same bytes from a second build: $(basename "$f") ($(sha256sum <"$f" | cut -c1-16))"
  else
    echo "FAIL: $(basename "$f") differs from the second build's"
    fail=1
  fi
done
exit $fail
