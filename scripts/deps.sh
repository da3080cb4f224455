#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when something is missing. When another
# package install holds the package manager's lock, waits for it (at most lock_wait seconds).
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config
          nlohmann-json3-dev libssl-dev libargon2-dev uuid-dev zlib1g-dev libfmt-dev
          libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev)
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
((${#missing[@]})) || exit 0

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
lock_wait=300

# apt-get with the given arguments, tried again while another install (an unattended upgrade,
# another checkout's deps.sh) holds one of the package manager's locks. Retried here rather
# than with DPkg::Lock::Timeout alone: that option does not cover the lists lock of update.
apt_get() {
  local deadline=$((SECONDS + lock_wait)) out waiting=0
  while :; do
    if out=$(DEBIAN_FRONTEND=noninteractive LC_ALL=C "${sudo_cmd[@]}" apt-get "$@" 2>&1); then
      return 0
    fi
    if [[ $out != *"Could not get lock"* ]]; then
      printf '%s\n' "$out" >&2
      return 1
    fi
    if ((SECONDS >= deadline)); then
      printf '%s\n' "$out" >&2
      echo "deps.sh: another package install still holds the package manager's lock after" \
           "${lock_wait}s; run this again when it has finished" >&2
      return 1
    fi
    if ((!waiting)); then
      echo "deps.sh: another package install holds the package manager's lock; waiting up to ${lock_wait}s"
      waiting=1
    fi
    sleep 3
  done
}

echo "installing: ${missing[*]}"
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
