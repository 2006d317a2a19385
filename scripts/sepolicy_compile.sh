# Sourced by the scripts that compile a whole policy from the platform
# stand-ins (platform/sepolicy/) and other files: sepolicy_check.sh and
# machine_policy.sh.
#
# compile_policy OUT [CHECKPOLICY OPTION...] -- TE... -- FS_USE... -- GENFS...
# m4 reads the files in the order a policy's sections go: the stand-ins'
# type enforcement then TE, the users and the SID contexts, FS_USE, the
# stand-ins' genfscon lines then GENFS. Writes OUT.conf, OUT.bin and
# OUT.log (checkpolicy's messages); returns checkpolicy's status.
compile_policy() {
  local out=$1 options=() te=() fs_use=() genfs=() p=platform/sepolicy
  shift
  while [ "$1" != -- ]; do options+=("$1"); shift; done
  shift
  while [ "$1" != -- ]; do te+=("$1"); shift; done
  shift
  while [ "$1" != -- ]; do fs_use+=("$1"); shift; done
  shift
  genfs=("$@")
  m4 -s $p/global_macros $p/te_macros $p/security_classes $p/initial_sids \
    $p/access_vectors $p/mls $p/attributes $p/platform.te "${te[@]}" \
    $p/roles_users $p/initial_sid_contexts "${fs_use[@]}" $p/genfs_contexts "${genfs[@]}" >"$out.conf" &&
    checkpolicy -M "${options[@]}" -o "$out.bin" "$out.conf" >"$out.log" 2>&1
}
