# Sourced by the scripts that need Debian packages. ensure_packages NAME...
# installs those of the packages named that are missing, and says what it
# installs; a name with ":armhf" first adds the armhf architecture to dpkg.
# Idempotent; installing needs root. Returns non-zero with one sentence on
# stderr when it cannot.
#
# The build machine's own packages are installed with apt looking at the
# build machine's architecture alone, and the foreign ones after them: a
# mirror that serves a foreign index failing its checksum (caught mid-sync)
# makes apt set aside that whole release, the build machine's security
# updates with it, and then the build machine's packages that depend on
# those could not be installed.
ensure_packages() {
  local missing=() native=() foreign=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "packages: all $# present"
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "packages: not root, so cannot install ${missing[*]}; run as root." >&2
    return 1
  fi
  for p in "${missing[@]}"; do
    if [[ $p == *:* ]]; then foreign+=("$p"); else native+=("$p"); fi
  done
  export DEBIAN_FRONTEND=noninteractive
  echo "packages: installing ${missing[*]}"
  if [ ${#native[@]} -gt 0 ]; then
    apt_install -o APT::Architectures="$(dpkg --print-architecture)" -- "${native[@]}" || return 1
  fi
  if [ ${#foreign[@]} -gt 0 ]; then
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
      echo "packages: adding the armhf architecture to dpkg"
      dpkg --add-architecture armhf
    fi
    apt_install -- "${foreign[@]}" || return 1
  fi
}

# apt_install [APT OPTION...] -- PACKAGE...: the package lists, then the
# packages. Another apt-get on the machine holds the lock for a while: wait
# for it. A mirror caught mid-sync serves an index that fails its checksum
# for a moment: try the lists again, then install from those that loaded
# (the install itself says if a package is missing).
apt_install() {
  local options=() try
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  for try in 1 2; do
    apt-get -o DPkg::Lock::Timeout=600 "${options[@]}" update -qq && break
    echo "packages: apt-get update failed (try $try of 2)" >&2
    [ "$try" -eq 2 ] || sleep 10
  done
  # --no-remove: an armhf library must never displace a host package.
  apt-get -o DPkg::Lock::Timeout=600 "${options[@]}" install -y -qq --no-install-recommends --no-remove \
    "$@" >/dev/null
}
