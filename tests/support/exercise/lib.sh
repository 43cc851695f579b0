# Shared steps of the exerciser's shell tests. Each test is run as
#   bash <test>.sh QTEXERCISE QNTFMT WORKDIR [QNTCHECK]
# and sources this file, which maps drive Q: to an image in WORKDIR. With
# QNTCHECK, check_volume holds the volume a test built to the checker.
set -euo pipefail

EXERCISE=$1
FORMAT=$2
WORK=$3
CHECK=${4:-}
rm -rf "$WORK"
mkdir -p "$WORK"
export QUINTARA_DRIVE_Q="$WORK/vol.img"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# fresh_volume SIZE [BLOCKSIZE]: a new sparse image on Q:, formatted by
# qntfmt without the bad-block scan.
fresh_volume() {
  rm -f "$WORK/vol.img"
  truncate -s "$1" "$WORK/vol.img"
  "$FORMAT" Q: -k -q -b:"${2:-512}" </dev/null >"$WORK/format.log" 2>&1 ||
    fail "qntfmt: $(cat "$WORK/format.log")"
}

# report_adds_up FILE: the volume report in FILE adds up: the bytes in files,
# in directories, of overhead and available make the bytes in the volume, and
# the blocks available times the block size are the bytes available.
report_adds_up() {
  awk '
    /^Volume Information:$/ { report = 1; next }
    !report || !/^ *[0-9,]+ / { next }
    {
      v = $1; gsub(",", "", v); v += 0; rest = $0; sub(/^ *[0-9,]+/, "", rest)
      if (rest == " bytes in volume") volume = v
      else if (rest ~ /^ bytes in / || rest == " bytes system overhead") parts += v
      else if (rest == " bytes available for use") available = v
      else if (rest == " bytes per block") perBlock = v
      else if (rest == " blocks available") blocks = v
    }
    END { exit !(volume > 0 && parts + available == volume && blocks * perBlock == available) }
  ' "$1"
}

# check_volume: qntcheck finds nothing wrong with the volume on Q: (exit 0,
# no error summary, a report that adds up) and leaves its image as it was.
# Nothing without QNTCHECK.
check_volume() {
  [ -n "$CHECK" ] || return 0
  cp --sparse=always "$WORK/vol.img" "$WORK/checked.img"
  local status=0
  "$CHECK" Q: -i </dev/null >"$WORK/check.out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "qntcheck exited $status: $(cat "$WORK/check.out")"
  ! grep -q "Errors Detected" "$WORK/check.out" || fail "qntcheck: $(cat "$WORK/check.out")"
  report_adds_up "$WORK/check.out" || fail "the report does not add up: $(cat "$WORK/check.out")"
  cmp -s "$WORK/vol.img" "$WORK/checked.img" || fail "qntcheck changed the image"
  rm -f "$WORK/checked.img"
}

# run SCRIPT: runs the script on Q:; it must exit 0 with nothing on standard
# error. Its standard output is left in $WORK/out.
run() {
  local status=0
  "$EXERCISE" Q: "$1" >"$WORK/out" 2>"$WORK/err" || status=$?
  [ "$status" -eq 0 ] || fail "qtexercise $1 exited $status: $(cat "$WORK/err")"
  [ ! -s "$WORK/err" ] || fail "qtexercise $1 wrote to standard error: $(cat "$WORK/err")"
}

# run_status EXPECTED SCRIPT: runs the script, which must exit with EXPECTED;
# its output is left in $WORK/out and $WORK/err.
run_status() {
  local status=0
  "$EXERCISE" Q: "$2" >"$WORK/out" 2>"$WORK/err" || status=$?
  [ "$status" -eq "$1" ] || fail "qtexercise $2 exited $status, not $1: $(cat "$WORK/err")"
}

# listing DIR: the entries of volume directory DIR as list prints them,
# directory sizes replaced by "-", sorted.
listing() {
  printf 'list "%s"\n' "$1" >"$WORK/list.txt"
  run "$WORK/list.txt"
  sed -E 's/^dir (".*") [0-9]+ (0x[0-9A-F]{4})$/dir \1 - \2/' "$WORK/out" | LC_ALL=C sort
}
