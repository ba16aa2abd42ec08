# Sourced by the package's checks that run in a throw-away copy of this machine:
# an overlay over / entered with chroot, in private mount, process and network
# namespaces, so that nothing of it reaches the machine, every process it started
# ends with it, and its ports are its own. Needs root.
#
#   throwaway_enter SECONDS PATH=NAME...
# run first by the script: it runs the script again in the namespaces, for at most
# SECONDS, with each PATH copied to the root's /NAME, and exits with its status.
# Inside, it makes the root ($root; $work holds the run's files outside it) and
# returns. Then: in_root COMMAND..., check DESCRIPTION COMMAND..., fails COMMAND...,
# wait_until COMMAND..., and $failures.

throwaway_enter() {
  local seconds=$1 pair
  shift
  if [ -z "${VELKOR_THROWAWAY:-}" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir "$work/layers" "$work/root" "$work/files"
    for pair in "$@"; do cp "${pair%=*}" "$work/files/${pair##*=}"; done
    VELKOR_THROWAWAY=$work timeout "$seconds" unshare --mount --pid --net --fork --kill-child "$0"
    exit
  fi
  work=$VELKOR_THROWAWAY
  root=$work/root
  mount --make-rprivate /
  # This namespace's processes only, for the checks made from outside the root too.
  mount -t proc proc /proc
  # The changes on a tmpfs of their own: an upper layer cannot be on an overlay, as /
  # is in many containers.
  mount -t tmpfs tmpfs "$work/layers"
  mkdir "$work/layers/upper" "$work/layers/work"
  cp "$work"/files/* "$work/layers/upper/"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layers/upper,workdir=$work/layers/work" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/run"
  mount -t tmpfs tmpfs "$root/tmp"
  ip link set lo up
}

in_root() { chroot "$root" "$@"; }

failures=0
check() { # description, command...: what it printed is shown only when it fails
  local what=$1
  shift
  if "$@" >"$work/check.out" 2>&1; then echo "ok: $what"; else
    echo "FAILED: $what"
    # The start and the end of a long one (a sanitizer's report, say).
    if [ "$(wc -l <"$work/check.out")" -le 40 ]; then sed 's/^/  | /' "$work/check.out"; else
      head -n 20 "$work/check.out" | sed 's/^/  | /'
      echo "  | ..."
      tail -n 20 "$work/check.out" | sed 's/^/  | /'
    fi
    failures=$((failures + 1))
  fi
}
fails() { ! "$@"; }
wait_until() { # condition...: up to 60 s, since the machine may be busy
  local tries
  for tries in $(seq 300); do "$@" && return 0; sleep 0.2; done
  return 1
}
