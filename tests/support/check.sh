# Sourced by the shell tests. `check DESCRIPTION COMMAND...` runs COMMAND and
# records a failure in $fail, which the test exits with, when it fails;
# `ok TEXT` and `bad TEXT` report a check the test made itself.
fail=0
ok() { echo "ok: $*"; }
bad() {
  echo "FAIL: $*"
  fail=1
}
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    fail=1
  fi
}
