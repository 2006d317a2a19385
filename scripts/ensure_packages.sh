# Sourced by the scripts that need Debian packages. ensure_packages NAME...
# installs those of the packages named that are missing, and says what it
# installs; a name with ":armhf" first adds the armhf architecture to dpkg.
# Idempotent; installing needs root. Returns non-zero with one sentence on
# stderr when it cannot.
ensure_packages() {
  local missing=() p add_arch=0
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [[ " ${missing[*]} " == *":armhf "* ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    add_arch=1
  fi
  if [ ${#missing[@]} -eq 0 ]; then
    echo "packages: all $# present"
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "packages: not root, so cannot install ${missing[*]}; run as root." >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  if [ $add_arch -eq 1 ]; then
    echo "packages: adding the armhf architecture to dpkg"
    dpkg --add-architecture armhf
  fi
  echo "packages: installing ${missing[*]}"
  # Another apt-get on the machine holds the lock for a while: wait for it.
  # A mirror caught mid-sync serves an index that fails its checksum for a
  # moment: try the lists again, and install from what did load if one
  # index stays behind (the install itself says if a package is missing).
  local try
  for try in 1 2; do
    apt-get -o DPkg::Lock::Timeout=600 update -qq && break
    echo "packages: apt-get update failed (try $try of 2)" >&2
    [ "$try" -eq 2 ] || sleep 10
  done
  # --no-remove: an armhf library must never displace a host package.
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends --no-remove \
    "${missing[@]}" >/dev/null
}
