#!/usr/bin/env bash
# Every picture of the documentation, doc/NAME.svg, is what graphviz's `dot`
# renders from its source doc/NAME.dot: dot must render the source without
# an error or a warning, and the committed SVG must be that output byte for
# byte (scripts/pictures renders them again after an edit).
#   pictures_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?usage: pictures_test.sh SOURCE_DIR}
if ! command -v dot >/dev/null; then
  echo "dot not found: install graphviz (apt-get build-dep ./)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
count=0
for dot_file in "$src"/doc/*.dot; do
  [ -e "$dot_file" ] || continue
  name=$(basename "$dot_file" .dot)
  count=$((count + 1))
  if ! dot -Tsvg "$dot_file" -o "$work/$name.svg" 2>"$work/$name.err" || [ -s "$work/$name.err" ]; then
    echo "FAIL: dot cannot render doc/$name.dot cleanly:" >&2
    cat "$work/$name.err" >&2
    failed=1
    continue
  fi
  if ! cmp -s "$work/$name.svg" "$src/doc/$name.svg"; then
    echo "FAIL: doc/$name.svg is not what doc/$name.dot renders to; run scripts/pictures and commit the result" >&2
    diff "$src/doc/$name.svg" "$work/$name.svg" | head -20 >&2
    failed=1
    continue
  fi
  echo "ok: doc/$name.svg matches doc/$name.dot"
done
if [ "$count" -eq 0 ]; then
  echo "FAIL: no picture source in $src/doc" >&2
  exit 1
fi
exit "$failed"
