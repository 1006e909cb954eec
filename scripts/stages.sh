# Stage headings for the build, test and CI scripts (sourced, not run):
#   . scripts/stages.sh
#   stage "build"      # "== 06:12:01 (+3m12s) build", and the stage before it: "-- install took 41 s"
#   stage_end          # the last stage's time
# The time in brackets counts from the first script of the run that sourced
# this (VELK_RUN_START, passed on to the scripts it starts).
: "${VELK_RUN_START:=$(date +%s)}"
export VELK_RUN_START
_velk_stage=""
_velk_stage_start=0

stage_end() {
  if [[ -n $_velk_stage ]]; then
    echo "-- $_velk_stage took $(($(date +%s) - _velk_stage_start)) s"
  fi
  _velk_stage=""
}

stage() {
  stage_end
  local now since
  now=$(date +%s)
  since=$((now - VELK_RUN_START))
  _velk_stage=$1
  _velk_stage_start=$now
  printf '== %s (+%dm%02ds) %s\n' "$(date +%T)" $((since / 60)) $((since % 60)) "$1"
}
