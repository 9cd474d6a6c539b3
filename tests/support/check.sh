# Sourced by the shell tests. `check DESCRIPTION COMMAND...` runs COMMAND and
# records a failure in $fail, which the test exits with, when it fails.
fail=0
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
