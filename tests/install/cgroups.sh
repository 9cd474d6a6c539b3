# Sourced by the container tests. systemd, in the container as on a host,
# needs a cgroup hierarchy at /sys/fs/cgroup and tells which one it is as
# below; where there is none (a chroot, a sandbox without /sys/fs/cgroup),
# systemd-nspawn stops with "Failed to determine whether the unified cgroups
# hierarchy is used: No medium found".
#
# cgroup_hierarchy DIR: prints unified, hybrid or legacy for the hierarchy
# mounted at DIR (normally /sys/fs/cgroup), or nothing and fails.
cgroup_hierarchy() {
  case $(stat -f -c %T "$1" 2>/dev/null) in
    cgroup2fs) echo unified ;;
    tmpfs)
      if [ "$(stat -f -c %T "$1/unified" 2>/dev/null)" = cgroup2fs ]; then
        echo hybrid
      elif [ "$(stat -f -c %T "$1/systemd" 2>/dev/null)" = cgroupfs ]; then
        echo legacy
      else
        return 1
      fi
      ;;
    *) return 1 ;;
  esac
}
