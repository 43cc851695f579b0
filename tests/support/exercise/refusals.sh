#!/usr/bin/env bash
# Bad inputs: names too long, refused characters, paths through files,
# missing parents, renames into a descendant, deleting a non-empty directory
# and the other refusals of the entry points. Each line runs on its own,
# followed by a commit, and must give its status; afterwards the volume must
# read exactly as before: the same listings (directory sizes included) and
# the same bytes in every file.
source "$(dirname "$0")/lib.sh"

fresh_volume 16M 512
host=$WORK/host
mkdir -p "$host"
head -c 1000 /dev/urandom >"$host/f"
head -c 10 /dev/urandom >"$host/x"
head -c 70000 /dev/urandom >"$host/big"
printf 'abc' >"$host/small"
cat >"$WORK/build.txt" <<EOF
mkdir d
mkdir d\\e
put "$host/f" f
mkdir g
put "$host/x" g\\x
put "$host/big" "d\\e\\big file"
label VOL
commit
EOF
run "$WORK/build.txt"

# The state every refused line must leave: every listing, then every file.
cat >"$WORK/state.txt" <<EOF
list \\
list d
list d\\e
list g
get f "$WORK/got-f"
get g\\x "$WORK/got-x"
get "d\\e\\big file" "$WORK/got-big"
EOF
state() {
  run "$WORK/state.txt"
  cmp -s "$WORK/got-f" "$host/f" && cmp -s "$WORK/got-x" "$host/x" && cmp -s "$WORK/got-big" "$host/big" ||
    fail "$1: a file reads back other bytes"
  rm -f "$WORK/got-f" "$WORK/got-x" "$WORK/got-big"
  cat "$WORK/out"
}
state "the build" >"$WORK/before"

long=$(printf 'n%.0s' $(seq 260))     # 260 units: one more than a path can hold
inner=$(printf 'n%.0s' $(seq 258))    # "d\" + 258 units: a path count of 261
while IFS= read -r line; do
  [ -n "$line" ] || continue
  printf '%s\ncommit\n' "$line" >"$WORK/line.txt"
  run "$WORK/line.txt"
  [ ! -e "$WORK/nothing" ] || fail "$line: a failed get wrote its host file"
  state "$line" >"$WORK/after"
  diff "$WORK/before" "$WORK/after" >"$WORK/diff" || fail "$line changed the volume: $(cat "$WORK/diff")"
done <<EOF
!17 mkdir $long
!17 create d\\$long
!17 mkdir d\\$inner
!17 label $long
!17 create a:b
!17 mkdir x:y
!17 rename f g:h
!17 label a:b
!17 create .tfs5
!17 create ..
!17 create "   "
!17 create f\\x
!17 mkdir f\\x
!17 put "$host/small" f\\x
!17 get f\\x "$WORK/nothing"
!70 list f
!17 mkdir nope\\x
!17 create nope\\x
!17 put "$host/small" nope\\x
!17 rename f nope\\x
!17 rename d d\\e\\x
!17 rename d d\\x
!56 rmdir g
!56 rmdir d
!71 delete d
!70 rmdir f
!75 rmdir \\
!75 rename \\ x
!75 rename \\ d\\x
!70 create f
!70 put "$host/small" vol
!71 mkdir d
!71 put "$host/small" d
!15 rename f g
!15 rename f VOL
!11 delete nope
!11 rename nope x
!11 rename VOL x
!11 get VOL "$WORK/nothing"
!17 label a\\b
!17 label \\
!10 write d 0 "$host/small"
!10 get d "$WORK/nothing"
!24 size f 4294967295
!10 size d 0
!10 size \\ 16
!24 write f 4294967295 "$host/small"
!77 attr f 2000
!77 attr f 10000
!77 prealloc d 1000
!24 prealloc f 4294967295
EOF
check_volume
echo "every refused line left the volume as it was"
