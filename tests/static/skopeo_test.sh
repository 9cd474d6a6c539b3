#!/usr/bin/env bash
# A second reader of the image archives besides podman: skopeo, as Debian 12
# has it (1.9.3). `skopeo inspect` of the OCI archive for each architecture
# gives that architecture's configuration, labels and layer; of each docker
# archive, its architecture and the same configuration and layer as the
# OCI archive's (one image, two wrappings); `skopeo copy --all` of the OCI
# archive into an OCI directory keeps all three images, every blob under
# its digest; and a docker archive copied into a directory holds its layer.
#
#   tests/static/skopeo_test.sh OCI_ARCHIVE DOCKER_PREFIX
#
# DOCKER_PREFIX-ARCH.tar are the docker archives (scripts/image). The checks
# use skopeo's --insecure-policy: they read local files, and the machine's
# policy file is not the test's business. Prints "ok: ..." and "FAIL: ..."
# lines, or one "skipped: ..." line.
set -uo pipefail
archive=${1:?usage: skopeo_test.sh OCI_ARCHIVE DOCKER_PREFIX}
docker=${2:?usage: skopeo_test.sh OCI_ARCHIVE DOCKER_PREFIX}
command -v skopeo >/dev/null || { echo "skipped: skopeo: not found: install skopeo"; exit 0; }
version=$(basename "$archive" | sed -n 's/^nimbulink-\(.*\)-oci\.tar$/\1/p')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
sk() { skopeo --insecure-policy "$@"; }
# field JSON EXPRESSION: a value of skopeo's JSON output, by a Python expression on d.
field() { python3 -c 'import json, sys; d = json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }

echo "skopeo: $(skopeo --version)"
layers=()
for platform in amd64:amd64: arm64:arm64:v8 armhf:arm:v7; do
  IFS=: read -r name arch variant <<<"$platform"
  oci=$(sk inspect --override-arch "$arch" ${variant:+--override-variant "$variant"} \
    "oci-archive:$archive" 2>&1)
  if [ "$(field "$oci" 'd["Architecture"], d["Os"], d["Labels"]["org.opencontainers.image.version"], len(d["Layers"])' 2>/dev/null)" = "('$arch', 'linux', '$version', 1)" ]; then
    ok_layer=$(field "$oci" 'd["Layers"][0]')
    echo "ok: skopeo inspect oci-archive, $arch${variant:+/$variant}: version $version, layer ${ok_layer:7:16}"
  else
    echo "FAIL: skopeo inspect oci-archive for $arch: $oci"
    fail=1
    continue
  fi
  layers+=("$ok_layer")
  raw_config=$(sk inspect --config --override-arch "$arch" ${variant:+--override-variant "$variant"} \
    "oci-archive:$archive" 2>&1)
  d=$(sk inspect --config "docker-archive:$docker-$name.tar" 2>&1)
  if [ "$(field "$d" 'd["architecture"], d.get("variant", "")')" = "('$arch', '$variant')" ] &&
    [ "$d" = "$raw_config" ]; then
    echo "ok: skopeo inspect docker-archive, $name: $arch${variant:+/$variant}, the OCI archive's configuration"
  else
    echo "FAIL: skopeo inspect docker-archive $name: $d"
    fail=1
  fi
done
if [ "$(printf '%s\n' "${layers[@]}" | sort -u | wc -l)" -ne 3 ]; then
  echo "FAIL: the three architectures do not have three layers: ${layers[*]}"
  fail=1
fi

# Copies into directories.
if sk copy -q --all "oci-archive:$archive" "oci:$work/oci:$version" 2>"$work/copy.err"; then
  count=$(field "$(sk inspect --raw "oci:$work/oci:$version")" 'len(d["manifests"])')
  bad_blobs=$(cd "$work/oci/blobs/sha256" && for b in *; do
    [ "$(sha256sum <"$b" | cut -d' ' -f1)" = "$b" ] || echo "$b"
  done)
  if [ "$count" = 3 ] && [ -z "$bad_blobs" ]; then
    echo "ok: skopeo copy --all into an OCI directory: 3 images, $(ls "$work/oci/blobs/sha256" | wc -l) blobs, each under its digest"
  else
    echo "FAIL: the OCI directory: $count images, blobs not matching their names: $bad_blobs"
    fail=1
  fi
else
  echo "FAIL: skopeo copy into an OCI directory: $(cat "$work/copy.err")"
  fail=1
fi
if sk copy -q "docker-archive:$docker-arm64.tar" "dir:$work/dir" 2>"$work/copy.err"; then
  layer=$(field "$(sk inspect "dir:$work/dir")" 'd["Layers"][0]')
  if [ -f "$work/dir/${layer#sha256:}" ] &&
    tar -tf "$work/dir/${layer#sha256:}" 2>/dev/null | grep -qx 'usr/bin/nimbulink'; then
    echo "ok: skopeo copy of the arm64 docker archive into a directory: its layer holds usr/bin/nimbulink"
  else
    echo "FAIL: the directory copy of the docker archive: $(ls "$work/dir")"
    fail=1
  fi
else
  echo "FAIL: skopeo copy of the docker archive into a directory: $(cat "$work/copy.err")"
  fail=1
fi
exit $fail
