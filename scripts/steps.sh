# Times the steps of scripts/test.sh, .ci/run and the scripts they call.
# Sourced (". scripts/steps.sh"), it defines:
#   step NAME COMMAND [ARG...]  runs COMMAND (a program or a shell function),
#                               prints "step NAME: ... s (CPU ... s)" when it
#                               ends, and when KELM_STEP_LOG names a file,
#                               appends the step to it; returns COMMAND's
#                               status.  The CPU time is that of the
#                               processes the step ran: on a busy machine it
#                               tells the step's own share from the wait.
#   steps_summary FILE          prints every step of FILE with its time, its
#                               CPU time and its share of the whole run.

# Sets steps_cpu to the CPU seconds (user and system) of the shell's finished
# children so far.  `times` runs in this shell: in a subshell it would report
# the subshell's own.
steps_cpu_now() {
  steps_times=$(mktemp)
  times >"$steps_times"
  steps_cpu=$(awk 'NR == 2 {
      s = 0
      for (i = 1; i <= NF; i++) { split($i, t, "m"); sub("s", "", t[2]); s += t[1] * 60 + t[2] }
      printf "%d\n", s
    }' "$steps_times")
  rm -f "$steps_times"
}

step() {
  step_name=$1
  shift
  step_start=$(date +%s)
  steps_cpu_now
  step_cpu_start=$steps_cpu
  step_status=0
  "$@" || step_status=$?
  step_seconds=$(($(date +%s) - step_start))
  steps_cpu_now
  step_cpu=$((steps_cpu - step_cpu_start))
  if [ "$step_status" -eq 0 ]; then step_result=""; else step_result=", FAILED with exit $step_status"; fi
  echo "step $step_name: $step_seconds s (CPU $step_cpu s$step_result)"
  if [ -n "${KELM_STEP_LOG:-}" ]; then
    printf '%s\t%s\t%s\t%s\n' "$step_seconds" "$step_cpu" "$step_status" "$step_name" >>"$KELM_STEP_LOG"
  fi
  return "$step_status"
}

steps_summary() {
  [ -s "$1" ] || return 0
  awk -F '\t' '
    { seconds[NR] = $1; cpu[NR] = $2; status[NR] = $3; name[NR] = $4; total += $1; total_cpu += $2 }
    END {
      print "steps (minutes:seconds, share of the run, CPU minutes:seconds):"
      for (i = 1; i <= NR; i++)
        printf "  %-22s %3d:%02d %5.1f %%  CPU %3d:%02d%s\n", name[i], seconds[i] / 60,
          seconds[i] % 60, total ? 100 * seconds[i] / total : 0, cpu[i] / 60, cpu[i] % 60,
          status[i] == 0 ? "" : "  FAILED"
      printf "  %-22s %3d:%02d %7s  CPU %3d:%02d\n", "total", total / 60, total % 60, "",
        total_cpu / 60, total_cpu % 60
    }' "$1"
}
