# Times the steps of scripts/test.sh, .ci/run and the scripts they call.
# Sourced (". scripts/steps.sh"), it defines:
#   step NAME COMMAND [ARG...]  runs COMMAND (a program or a shell function),
#                               prints "step NAME: ... s" when it ends, and
#                               when KELM_STEP_LOG names a file, appends the
#                               step to it; returns COMMAND's status.
#   steps_summary FILE          prints every step of FILE with its time and
#                               its share of the whole run.
step() {
  step_name=$1
  shift
  step_start=$(date +%s)
  step_status=0
  "$@" || step_status=$?
  step_seconds=$(($(date +%s) - step_start))
  if [ "$step_status" -eq 0 ]; then step_result=""; else step_result=" (FAILED, exit $step_status)"; fi
  echo "step $step_name: $step_seconds s$step_result"
  if [ -n "${KELM_STEP_LOG:-}" ]; then
    printf '%s\t%s\t%s\n' "$step_seconds" "$step_status" "$step_name" >>"$KELM_STEP_LOG"
  fi
  return "$step_status"
}

steps_summary() {
  [ -s "$1" ] || return 0
  awk -F '\t' '
    { seconds[NR] = $1; status[NR] = $2; name[NR] = $3; total += $1 }
    END {
      print "steps (minutes:seconds, share of the run):"
      for (i = 1; i <= NR; i++)
        printf "  %-30s %3d:%02d %5.1f %%%s\n", name[i], seconds[i] / 60, seconds[i] % 60,
          total ? 100 * seconds[i] / total : 0, status[i] == 0 ? "" : "  FAILED"
      printf "  %-30s %3d:%02d\n", "total", total / 60, total % 60
    }' "$1"
}
