#!/usr/bin/env bash
# No job's set-up leaves a service enabled on this machine: every package
# that the scripts install for their jobs (the names each asks for, listed by
# NIMBULINK_LIST_PACKAGES, and what they depend on), where installed, has
# no unit or SysV script that `systemctl is-enabled` calls enabled. The
# packages of a standard Debian system (priority required, important or
# standard: systemd's getty, man-db's timer) came with the machine and are
# its own. The check fails on a unit that a job's installation enabled and
# left so, as rwhod's once was.
#   services_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?usage: services_test.sh SOURCE_DIR}
if ! command -v systemctl >/dev/null; then
  echo "skipped: systemctl is not installed (Debian package systemd)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$src/tests/support/check.sh"
. "$src/scripts/apt.sh"

# The jobs, as their scripts are called.
jobs=("demo" "test" "fuzz" "callgrind" "cross arm64" "cross armhf" "static --test" "image --test")
for job in "${jobs[@]}"; do
  # shellcheck disable=SC2086 # a job is the script's name and its words
  (cd "$src" && NIMBULINK_LIST_PACKAGES=$work/names scripts/$job >"$work/job.log" 2>&1) ||
    { echo "scripts/$job does not list its packages:"; cat "$work/job.log"; exit 1; }
done
check "every job names its packages" test -s "$work/names"

# The installed packages, with what they provide, depend on and their priority.
dpkg-query -W -f='${db:Status-Status}\t${Package}\t${Provides}\t${Pre-Depends}, ${Depends}\t${Priority}\n' |
  awk -F'\t' '$1 == "installed"' | sort -u -t$'\t' -k2,2 >"$work/installed"
# What the jobs bring: the installed packages they name (or that provide a
# name), and everything those depend on.
sed 's/:.*//' "$work/names" | sort -u |
  awk -F'\t' 'NR == FNR { todo[++n] = $1; next }
       { deps[$2] = $4; gsub(/\([^)]*\)|:[a-z0-9]+/, "", deps[$2]); is[$2] = $2
         m = split($3, provides, /, */)
         for (i = 1; i <= m; i++) { sub(/ .*/, "", provides[i]); is[provides[i]] = is[provides[i]] " " $2 } }
       END { for (i = 1; i <= n; i++) {
               k = split(is[todo[i]], found, " ")
               for (j = 1; j <= k; j++) {
                 p = found[j]
                 if (p in brought) continue
                 brought[p] = 1; print p
                 d = split(deps[p], names, /[ ,|]+/)
                 for (e = 1; e <= d; e++) if (names[e] != "") todo[++n] = names[e] } } }' \
    - "$work/installed" | sort >"$work/brought"
standard() {  # PACKAGE
  awk -F'\t' -v n="$1" '$2 == n { exit !($5 ~ /^(required|important|standard)$/) }' "$work/installed"
}

enabled=()
checked=0
while read -r p; do
  standard "$p" && continue
  while read -r unit; do
    [ -n "$unit" ] || continue
    checked=$((checked + 1))
    state=$(systemctl is-enabled "$unit" 2>/dev/null) || true
    case $state in
      enabled | enabled-runtime) enabled+=("$unit ($p)") ;;
    esac
  done < <(apt_services_of "$p")
done <"$work/brought"
echo "$(wc -l <"$work/brought") packages brought by the jobs, $checked of their units and SysV scripts checked"
check "no unit of theirs enabled${enabled:+: ${enabled[*]}}" test ${#enabled[@]} -eq 0
exit $fail
