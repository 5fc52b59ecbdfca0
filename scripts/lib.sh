# Shell helpers shared by the scripts; sourced, never run:
#   . "$(dirname "$0")/scripts/lib.sh"

# stop_processes PID...: asks each process to end (SIGTERM, in the order
# given), waits up to 5 s for each, then kills what is left (SIGKILL) and
# reaps it. Processes already gone are skipped quietly.
stop_processes() {
  local pid
  for pid in "$@"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "$@"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
