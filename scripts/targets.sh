# shellcheck shell=bash
# What the cross and static builds' scripts know of their targets, from one
# place each, sourced from the checkout's top directory:
#
#   project_version      the version of project() in CMakeLists.txt, which
#                        the program and its files carry
#   targets_of KIND      the architectures built so, in the table's order:
#                        cross (a package, by scripts/cross) or static (a
#                        static file, by scripts/static)
#   target_sysroot ARCH  where a static build's libraries come from:
#                        packages (Debian's, unpacked) or source (built from
#                        Debian's sources, for a CPU Debian has no packages
#                        for: scripts/sysroot-from-source)
#   target_libs ARCH     what a static link of ARCH adds at the end of its
#                        line, or nothing
#   target_triplet ARCH  the GNU triplet of Debian architecture ARCH
#   target_qemu ARCH     its user-mode emulator (qemu-CPU)
#   target_binfmt ARCH   the kernel hands ARCH's programs to qemu-CPU-static
#                        (binfmt_misc): enabled as root, else says how
#   target_buildflags ARCH
#                        exports Debian's compiler and linker flags for ARCH
#                        (dpkg-buildflags, every hardening feature), as the
#                        package gets them from debhelper, for a CMake build
#                        whose build type sets the optimisation
#   target_configure ARCH DIR CMAKE_ARGUMENTS...
#                        configures the CMake build DIR with those flags,
#                        afresh when they are not the ones of its cache
#
# The triplets and CPUs are dpkg-architecture's, Debian's own table; the
# table below holds only what Debian's does not say.

# ARCH     built as       static sysroot  static link adds
target_table='
amd64      static         packages        -
arm64      cross,static   packages        -
armhf      cross,static   packages        -
mipsel     static         packages        -latomic
mips       static         source          -latomic
'
# 32-bit MIPS has no 64-bit atomic instructions: libatomic has them (the
# allocation-counting tests use them).

project_version() {
  sed -n 's/^project(nimbulink VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt
}

targets_of() {  # KIND
  awk -v kind="$1" 'NF == 4 && index("," $2 ",", "," kind ",") { print $1 }' <<<"$target_table"
}

# The table's COLUMN (3 or 4) for ARCH; fails for an unknown ARCH.
target_column() {  # ARCH COLUMN
  awk -v arch="$1" -v col="$2" 'NF == 4 && $1 == arch { print $col; found = 1 }
       END { exit !found }' <<<"$target_table"
}

target_sysroot() {  # ARCH
  target_column "$1" 3
}

target_libs() {  # ARCH
  local libs
  libs=$(target_column "$1" 4) || return 1
  [ "$libs" = - ] || echo "$libs"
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

# Without -O2, which the build type's optimisation replaces, and -g (the
# files are stripped, and the build is faster without it); CPPFLAGS go into
# CFLAGS and CXXFLAGS, as debhelper hands them to CMake, which reads no
# CPPFLAGS. The path of the build maps to "." (fixfilepath), so that the
# same commit gives the same bytes wherever it is checked out.
target_buildflags() {  # ARCH
  local flags
  flags=$(DEB_HOST_ARCH=$1 DEB_BUILD_MAINT_OPTIONS=hardening=+all \
    DEB_CFLAGS_MAINT_STRIP="-g -O2" DEB_CXXFLAGS_MAINT_STRIP="-g -O2" \
    dpkg-buildflags --export=sh) || return 1
  eval "$flags"
  export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
}

# CMake reads the flags from the environment only into a new cache, so a
# build whose flags changed (another dpkg-buildflags, another checkout
# path) is configured afresh; DIR/.buildflags records those of its cache.
target_configure() {  # ARCH DIR CMAKE_ARGUMENTS...
  local dir=$2 flags fresh=()
  (
    target_buildflags "$1" || exit 1
    flags="CFLAGS=$CFLAGS CXXFLAGS=$CXXFLAGS LDFLAGS=$LDFLAGS"
    [ "$(cat "$dir/.buildflags" 2>/dev/null)" = "$flags" ] && [ -f "$dir/CMakeCache.txt" ] ||
      fresh=(--fresh)
    cmake "${fresh[@]}" -S . -B "$dir" "${@:3}" && echo "$flags" >"$dir/.buildflags"
  )
}
