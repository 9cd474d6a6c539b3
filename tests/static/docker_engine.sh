# Sourced by the Docker tests: Debian's Docker engine, unpacked rather than
# installed (installing docker.io enables its services on the machine).
#
#   docker_engine DIR    downloads docker.io, containerd and tini with
#                        apt-get and unpacks them into DIR, again when the
#                        archive has newer versions; puts their programs
#                        first in PATH. Returns 1 with the reason in
#                        $engine_missing when it cannot.
#   dockerd_in NS DIR    a daemon in network namespace NS (any other
#                        namespace of the caller's is its own) with its
#                        data, run directory and socket in DIR, cgroupfs (no
#                        systemd here), vfs storage (no overlay mounts to
#                        leave behind) and no iptables rules (docker-proxy
#                        forwards a published port); its PID in $pids, ready
#                        within 30 s. Settings of the test, not of the image.
#   dockerd_env DIR      the DOCKER_HOST=... of that daemon
docker_engine() {  # DIR
  local dir=$1 want d missing
  want=$(for d in docker.io containerd tini; do
    echo "$d $(apt-cache show --no-all-versions "$d" 2>/dev/null | sed -n 's/^Version: //p')"
  done)
  if [ "$want" != "$(cat "$dir/.packages" 2>/dev/null)" ]; then
    rm -rf "$dir"
    mkdir -p "$dir/debs"
    (cd "$dir/debs" && apt-get download -qq docker.io containerd tini 2>&1 | grep -v 'unsandboxed as root')
    for d in "$dir"/debs/*.deb; do dpkg-deb -x "$d" "$dir/root" || break; done
    rm -rf "$dir/debs"
    if [ ! -x "$dir/root/usr/sbin/dockerd" ]; then
      engine_missing="could not download docker.io, containerd and tini with apt-get"
      return 1
    fi
    echo "$want" >"$dir/.packages"
  fi
  missing=$(ldd "$dir/root/usr/sbin/dockerd" "$dir/root/usr/bin/containerd" 2>&1 |
    sed -n 's/^\t\(.*\) => not found/\1/p' | sort -u | tr '\n' ' ')
  if [ -n "$missing" ]; then
    engine_missing="dockerd needs libraries this machine lacks: $missing(the dependencies of docker.io)"
    return 1
  fi
  PATH=$dir/root/usr/bin:$dir/root/usr/sbin:$PATH
  export PATH
}

dockerd_env() {  # DIR
  echo "DOCKER_HOST=unix://$1/docker.sock"
}

dockerd_in() {  # NS DIR [NSENTER-OPTIONS...]
  local ns=$1 d=$2 i
  shift 2
  mkdir -p "$d"
  nsenter --net="$ns" "$@" dockerd --data-root "$d/data" --exec-root "$d/run" \
    --pidfile "$d/docker.pid" -H "unix://$d/docker.sock" --storage-driver vfs \
    --exec-opt native.cgroupdriver=cgroupfs --iptables=false --ip6tables=false \
    >"$d/dockerd.log" 2>&1 &
  pids+=($!)
  for i in $(seq 300); do
    env "$(dockerd_env "$d")" docker version >/dev/null 2>&1 && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "    dockerd in $ns:"
  tail -5 "$d/dockerd.log" | sed 's/^/    /'
  return 1
}
