# Sourced by the shell tests that make processes, namespaces and files:
# `remove_made` kills the processes whose PIDs are in the array pids, deletes
# the namespaces named in the array namespaces, unmounts whatever is still
# mounted below $work and removes $work. A test's own clean-up first stops
# what only it knows of (its daemons, its machines).
remove_made() {
  local p n m
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for n in "${namespaces[@]}"; do ip netns del "$n" 2>/dev/null; done
  # The deepest mounts first.
  for m in $(awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r); do
    umount -l "$m" 2>/dev/null
  done
  rm -rf "$work"
}
