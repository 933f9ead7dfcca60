# Sourced by scripts/service-check and bench/loader/run: a Debian 12 root booted
# with systemd as process 1 under systemd-nspawn, and commands run inside it.
#
#   nspawn_debootstrap DIR PACKAGES   makes DIR a minimal Debian 12 root with
#                                     systemd and PACKAGES (comma-separated),
#                                     unless DIR holds one already
#   nspawn_boot ROOT LOG              boots ROOT (its own network namespace,
#                                     loopback only; the boot's output in LOG)
#                                     and returns once its systemd has finished
#                                     booting; sets NSPAWN_PID and NSPAWN_INIT
#   nspawn_inside COMMAND...          runs COMMAND inside the booted root
#   nspawn_stop                       ends the container (for an EXIT trap)
# Each fails with a line that says why (nspawn_fail, which the caller may
# define; the default prints the line and exits 1). Needs root.
NSPAWN_PID=
NSPAWN_INIT=

if ! declare -F nspawn_fail >/dev/null; then
  nspawn_fail() { echo "nspawn: $*" >&2; exit 1; }
fi

nspawn_debootstrap() {
  local dir=$1 packages=$2
  [ -x "$dir/lib/systemd/systemd" ] && return 0
  local t=$SECONDS
  echo "== debootstrap bookworm (minbase, systemd, $packages)"
  debootstrap --variant=minbase --include="systemd,$packages" bookworm "$dir" \
    >"$dir.debootstrap.log" 2>&1 \
    || { tail -20 "$dir.debootstrap.log"; nspawn_fail "debootstrap failed (log: $dir.debootstrap.log)"; }
  echo "   $((SECONDS - t)) s"
}

nspawn_boot() {
  local root=$1 log=$2 state=
  [ "$(id -u)" -eq 0 ] || nspawn_fail "needs root to boot a container with systemd-nspawn"
  systemd-nspawn -b --register=no --keep-unit --private-network --console=pipe -D "$root" \
    </dev/null >"$log" 2>&1 &
  NSPAWN_PID=$!
  for _ in $(seq 100); do
    kill -0 "$NSPAWN_PID" 2>/dev/null \
      || { tail -20 "$log"; nspawn_fail "systemd-nspawn ended: no container could be booted here"; }
    NSPAWN_INIT=$(pgrep -P "$NSPAWN_PID" -x systemd || true)
    [ -n "$NSPAWN_INIT" ] && break
    sleep 0.2
  done
  [ -n "$NSPAWN_INIT" ] || { tail -20 "$log"; nspawn_fail "no systemd came up under systemd-nspawn"; }
  for _ in $(seq 150); do
    state=$(nspawn_inside systemctl is-system-running 2>/dev/null || true)
    case "$state" in running | degraded) return 0 ;; esac
    sleep 0.2
  done
  tail -20 "$log"
  nspawn_fail "the container's systemd did not finish booting (state: ${state:-none})"
}

nspawn_inside() { nsenter -t "$NSPAWN_INIT" -a "$@"; }

nspawn_stop() {
  [ -n "$NSPAWN_PID" ] && kill -0 "$NSPAWN_PID" 2>/dev/null || return 0
  kill -TERM "$NSPAWN_PID" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$NSPAWN_PID" 2>/dev/null || return 0; sleep 0.2; done
  kill -KILL "$NSPAWN_PID" 2>/dev/null || true
}
