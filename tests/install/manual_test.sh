#!/usr/bin/env bash
# The manual page: `mandoc -T lint` has nothing to say, `man -l` renders it,
# it names every option of both roles, and it and the Debian changelog carry
# the version the build gives the program.
#   manual_test.sh SOURCE_DIR VERSION
set -euo pipefail
page=$1/doc/nimbulink.8
version=$2
for tool in mandoc man; do
  if ! command -v $tool >/dev/null; then
    echo "skipped: $tool is not installed (Debian packages mandoc, man-db)"
    exit 77
  fi
done
fail=0
lint=$(mandoc -T lint "$page" 2>&1) || true
if [ -n "$lint" ]; then
  echo "mandoc -T lint:"
  echo "$lint"
  fail=1
fi
text=$(MANWIDTH=80 man -l "$page" 2>&1)
for section in NAME SYNOPSIS OPTIONS "THE SECRET" MODES "HOLE PUNCHING" STATISTICS SYSTEMD \
  "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
  grep -q "^$section\$" <<<"$text" || { echo "man -l: no section $section"; fail=1; }
done
for option in listen key key-file stats verbose dup broker site capture inject bind bcast \
  inject-bind ping-ms dead-ms prefer-ipv6 mode punch-ttl; do
  grep -q -- "^ *--$option\b" <<<"$text" || { echo "option --$option is not described"; fail=1; }
done
grep -q "^\.TH NIMBULINK 8 [0-9-]* \"nimbulink $version\"" "$page" ||
  { echo "the manual page's title line does not name version $version"; fail=1; }
grep -q "nimbulink $version" <<<"$text" ||
  { echo "the manual page does not give the version line 'nimbulink $version'"; fail=1; }
head -n 1 "$1/debian/changelog" | grep -q "^nimbulink ($version) " ||
  { echo "debian/changelog does not begin with version $version"; fail=1; }
exit $fail
