# shellcheck shell=bash
# What the cross and static builds' scripts know of their targets, from one
# place each, sourced from the checkout's top directory:
#
#   project_version      the version of project() in CMakeLists.txt, which
#                        the program and its files carry
#   target_triplet ARCH  the GNU triplet of Debian architecture ARCH
#   target_qemu ARCH     its user-mode emulator (qemu-CPU)
#   target_binfmt ARCH   the kernel hands ARCH's programs to qemu-CPU-static
#                        (binfmt_misc): enabled as root, else says how
#
# The triplets and CPUs are dpkg-architecture's, Debian's own table.

project_version() {
  sed -n 's/^project(nimbulink VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt
}

target_triplet() {  # ARCH
  dpkg-architecture -a "$1" -qDEB_HOST_MULTIARCH 2>/dev/null
}

target_qemu() {  # ARCH
  echo "qemu-$(dpkg-architecture -a "$1" -qDEB_HOST_GNU_CPU 2>/dev/null)"
}

target_binfmt() {  # ARCH
  local qemu dir=/proc/sys/fs/binfmt_misc
  qemu=$(target_qemu "$1")
  if ! grep -qx enabled "$dir/$qemu" 2>/dev/null && [ "$(id -u)" -eq 0 ]; then
    command -v update-binfmts >/dev/null ||
      { echo "update-binfmts not found: install binfmt-support" >&2; return 1; }
    [ -e "$dir/register" ] || mount -t binfmt_misc binfmt_misc "$dir"
    update-binfmts --enable "$qemu"
  fi
  grep -qx enabled "$dir/$qemu" 2>/dev/null && return 0
  echo "the kernel does not run $1 programs: as root, run" \
    "'update-binfmts --enable $qemu' (binfmt-support)" >&2
  return 1
}
