# shellcheck shell=bash
# Installing the Debian packages that a job needs and the machine lacks,
# sourced by the scripts from the checkout's top directory. A script makes
# one call, at its start:
#
#   needs [-a ARCH] [-P PROFILES] [-- PACKAGE...]
#        the Build-Depends of debian/control as `apt-get build-dep ./` takes
#        them (-a ARCH: for a cross build to ARCH; -P: build profiles, such
#        as nocheck for a build without the tests), and the PACKAGEs of the
#        job's own, for tools the package build never uses
#   needs_only PACKAGE...
#        the PACKAGEs alone, for a job that builds nothing
#
# Either checks first and does nothing when all is there; otherwise it
# installs with apt-get as root, and prints the command to run and fails
# when not root. "NAME:ARCH" asks for that architecture. A cross build's
# foreign architecture is added to dpkg by `needs -a ARCH`, and by nothing
# else. With NIMBULINK_INSTALL_ONLY=1 the script stops once it is installed,
# and with NIMBULINK_LIST_PACKAGES=FILE it stops after adding the names of
# the packages it asks for to FILE, one a line (tests/scripts/services_test.sh).
#
# Installing starts and enables no service: while apt-get runs, a
# policy-rc.d refuses every start (unless the machine has one already), and
# afterwards every unit or SysV script that a newly installed package
# enabled is disabled again, as its administrator would (systemctl disable).
# What was installed before is left as it was.
#
# Another apt or dpkg run may hold apt's locks: apt-get is retried while it
# reports a held lock, for at most NIMBULINK_APT_WAIT seconds (default 600).
#
# A job that only downloads packages of another architecture, or source
# packages, does so through an apt of its own, and installs nothing:
#
#   apt_private DIR TYPE ARCH ARCHIVES
#        writes DIR/apt.conf, for `apt_get -c DIR/apt.conf update` and then
#        `download` or `source`: TYPE deb (ARCH's packages) or deb-src, from
#        ARCHIVES ("URI SUITE COMPONENT" lines, apt_archives_of), with
#        package lists, caches and an empty dpkg status of its own under
#        DIR. The machine's sources, lists, caches and dpkg architectures
#        stay as they are, and no hook of the machine's runs.
#   apt_archives_of PACKAGE [VERSION]
#        the archives of the machine's apt sources that have PACKAGE (at
#        VERSION), as ARCHIVES lines

needs() {  # [-a ARCH] [-P PROFILES] [-- PACKAGE...]
  local build_dep=() arch="" profiles=""
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    case $1 in
      -a) arch=$2 ;;
      -P) profiles=$2 ;;
      *) echo "needs: unknown option $1" >&2; return 2 ;;
    esac
    build_dep+=("$1" "$2")
    shift 2
  done
  [ "${1:-}" != -- ] || shift
  local essential=build-essential
  [ -z "$arch" ] || essential=crossbuild-essential-$arch
  if [ -n "${NIMBULINK_LIST_PACKAGES:-}" ]; then
    apt_build_dep_names "$profiles" "${arch:-$(dpkg --print-architecture)}" >>"$NIMBULINK_LIST_PACKAGES"
    needs_only "$essential" "$@"
  fi
  if [ -n "$arch" ]; then apt_foreign_arch "$arch" || return 1; fi
  if ! dpkg-checkbuilddeps "${build_dep[@]}" debian/control >/dev/null 2>&1; then
    apt_as_root "apt-get build-dep ${build_dep[*]} ./" || return 1
    apt_install build-dep "${build_dep[@]}" ./ || return 1
  fi
  # The compilers, which Build-Depends leaves unnamed.
  needs_only "$essential" "$@"
}

needs_only() {  # PACKAGE...
  local p missing=()
  if [ -n "${NIMBULINK_LIST_PACKAGES:-}" ]; then
    [ $# -eq 0 ] || printf '%s\n' "$@" >>"$NIMBULINK_LIST_PACKAGES"
    exit 0
  fi
  for p in "$@"; do
    apt_installed "$p" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    apt_as_root "apt-get install ${missing[*]}" || return 1
    apt_install install "${missing[@]}" || return 1
  fi
  [ "${NIMBULINK_INSTALL_ONLY:-}" != 1 ] || exit 0
}

# A package is there when installed for this machine's architecture (or all);
# "NAME:ARCH" asks for that architecture.
apt_installed() {  # PACKAGE[:ARCH]
  local arch states
  arch="$(dpkg --print-architecture)|all"
  case $1 in *:*) arch=${1##*:} ;; esac
  states=$(dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$1" 2>/dev/null || true)
  grep -qE "^($arch) installed$" <<<"$states"
}

# The names in Build-Depends with PROFILES (comma-separated) for ARCH, as
# dpkg reads them.
apt_build_dep_names() {  # PROFILES ARCH
  perl -MDpkg::Control::Info -MDpkg::Deps -e '
    my $source = Dpkg::Control::Info->new("debian/control")->get_source();
    my $deps = deps_parse($source->{"Build-Depends"}, build_dep => 1, reduce_restrictions => 1,
                          build_profiles => [split /,/, $ARGV[0]], host_arch => $ARGV[1]);
    print "$_->{package}\n" foreach $deps->get_deps();' "$1" "$2"
}

apt_foreign_arch() {  # ARCH
  [ "$1" != "$(dpkg --print-architecture)" ] || return 0
  ! dpkg --print-foreign-architectures | grep -qx "$1" || return 0
  apt_as_root "dpkg --add-architecture $1" || return 1
  echo "apt: adding the architecture $1 to dpkg, for the cross build's packages" >&2
  dpkg --add-architecture "$1"
}

apt_as_root() {  # COMMAND: fails with the command to run, unless root
  [ "$(id -u)" -ne 0 ] || return 0
  echo "missing Debian packages; install them with:" >&2
  echo "  sudo apt-get update && sudo $1" >&2
  return 1
}

# apt-get ARGS..., again while another process holds a lock it needs. apt
# itself waits a little for dpkg's lock (DPkg::Lock::Timeout), not for the
# package lists' lock of `apt-get update`, so the waiting is done here.
apt_get() {
  local log told=0 deadline=$((SECONDS + ${NIMBULINK_APT_WAIT:-600}))
  log=$(mktemp)
  until DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=10 "$@" 2>"$log"; do
    if ! grep -q 'Could not get lock' "$log" || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    if [ "$told" -eq 0 ]; then
      echo "apt: another apt or dpkg run holds a lock; waiting up to ${NIMBULINK_APT_WAIT:-600} s" >&2
      told=1
    fi
    sleep 5
  done
  grep -v 'unsandboxed as root' "$log" >&2 || true
  rm -f "$log"
}

apt_packages_installed() {
  dpkg-query -W -f='${db:Status-Status} ${Package}:${Architecture}\n' | awk '$1 == "installed" { print $2 }' | sort
}

# The system's units (services and what starts them) and SysV scripts of
# PACKAGE, by name. A user's units run in that user's session only.
apt_services_of() {  # PACKAGE
  dpkg-query -L "$1" 2>/dev/null | sed -nE \
    -e 's,^(/usr)?/lib/systemd/system/([^/]+\.(service|socket|timer|path))$,\2,p' \
    -e 's,^/etc/init\.d/([^/]+)$,\1,p' | sort -u
}

# Disables UNIT of PACKAGE when the package's installation enabled it:
# `systemctl disable` (which works whether or not systemd runs, a SysV script
# through update-rc.d), and where systemd is not installed yet, the links
# that deb-systemd-helper made for a unit are removed as systemctl would.
# Either way the package's upgrades keep it disabled (deb-systemd-helper
# enables again only a unit whose links are all there).
apt_keep_disabled() {  # PACKAGE UNIT
  local state link
  if command -v systemctl >/dev/null; then
    state=$(systemctl is-enabled "$2" 2>/dev/null) || true
    case $state in
      enabled | enabled-runtime) ;;
      *) return 0 ;;
    esac
    echo "apt: $1 enabled $2; disabling it" >&2
    systemctl disable --quiet "$2" 2>/dev/null
  elif [[ $2 == *.* ]]; then
    for link in /etc/systemd/system/*.wants/"$2" /etc/systemd/system/*.requires/"$2"; do
      [ -L "$link" ] || continue
      echo "apt: $1 enabled $2 (${link%/*}); disabling it" >&2
      rm -f "$link"
    done
  elif ls /etc/rc[2-5].d/S??"$2" >/dev/null 2>&1; then
    echo "apt: $1 enabled its SysV script $2; disabling it" >&2
    update-rc.d "$2" disable >/dev/null 2>&1
  fi
}

# apt-get update, then apt-get VERB ARGS..., with no service started or left
# enabled by what it installed. One install of this machine's at a time, so
# that the policy-rc.d of one is not taken away under another.
apt_install() {  # VERB ARGS...
  (
    mkdir -p /run/lock
    exec 8>/run/lock/nimbulink-apt.lock
    flock 8
    policy=/usr/sbin/policy-rc.d
    if [ ! -e $policy ]; then
      trap 'rm -f $policy' EXIT
      printf '#!/bin/sh\n# No service starts while nimbulink'"'"'s scripts install packages.\nexit 101\n' >$policy
      chmod 755 $policy
    fi
    had=$(apt_packages_installed)
    apt_get update -qq || exit 1
    apt_get "$1" -y -qq --no-install-recommends "${@:2}" || exit 1
    for package in $(comm -13 <(echo "$had") <(apt_packages_installed)); do
      apt_services_of "$package" | while read -r unit; do
        apt_keep_disabled "$package" "$unit"
      done
    done
  )
}

apt_archives_of() {  # PACKAGE [VERSION]
  apt-cache policy "$1" | awk -v v="${2:-}" '
    { line = $0; sub(/^ *(\*\*\* )? */, "", line); n = split(line, f, " ") }
    n == 2 { found = (v == "" || f[1] == v); next }
    found && f[2] ~ /:\/\// && split(f[3], sc, "/") == 2 { print f[2], sc[1], sc[2] }' | sort -u
}

apt_private() {  # DIR TYPE ARCH ARCHIVES
  local dir=$1 type=$2 arch=$3 uri suite component signed=""
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -n "$4" ] || { echo "apt: no archive to fetch from" >&2; return 1; }
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
  [ ! -f $keyring ] || signed="signed-by=$keyring "
  while read -r uri suite component; do
    echo "$type [${signed}arch=$arch] $uri $suite $component"
  done <<<"$4" >"$dir/sources.list"
  : >"$dir/status"
  cat >"$dir/apt.conf" <<CONF
Dir::Etc::SourceList "$dir/sources.list";
Dir::Etc::SourceParts "$dir/sources.list.d";
Dir::State::Lists "$dir/lists";
Dir::State::status "$dir/status";
Dir::Cache "$dir/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
Acquire::Languages "none";
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
CONF
}
