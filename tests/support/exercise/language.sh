#!/usr/bin/env bash
# The exerciser's own rules: the script language (comments, blank lines,
# quotes, carriage returns, standard input), the list line, the exit
# statuses and messages, what is committed (the mask, the unmount) and that
# a script that cannot be parsed does nothing at all.
source "$(dirname "$0")/lib.sh"

fresh_volume 8M 512
printf 'hello' >"$WORK/hello"

# expect_err TEXT: standard error is exactly TEXT and a line feed.
expect_err() {
  [ "$(cat "$WORK/err")" = "$1" ] || fail "standard error is \"$(cat "$WORK/err")\", not \"$1\""
}
expect_out() {
  [ "$(cat "$WORK/out")" = "$1" ] || fail "standard output is \"$(cat "$WORK/out")\", not \"$1\""
}

# Comments, blank lines, quotes, a carriage return; nothing printed.
printf '# a comment\n\n   \n  # an indented comment\nmkdir d\r\nmkdir "d\\with blank"\nmkdir "d\\say ""hi"""\n\tput %s "d\\a b"\ncreate "d\\Grüße"\ncommit\n' \
  "$WORK/hello" >"$WORK/s.txt"
run "$WORK/s.txt"
expect_out ""
printf 'list d\n' | "$EXERCISE" Q: - >"$WORK/out" 2>"$WORK/err" || fail "list from standard input: $(cat "$WORK/err")"
LC_ALL=C sort "$WORK/out" >"$WORK/sorted"
cat >"$WORK/want" <<'EOF'
dir "say ""hi""" 0 0x1000
dir "with blank" 0 0x1000
file "Grüße" 0 0x0000
file "a b" 5 0x0100
EOF
diff "$WORK/want" "$WORK/sorted" || fail "the listing of d"

# The label, an attribute, a size and the root's listing.
printf 'label "My Volume"\nattr "d\\a b" 0x0900\nsize "d\\Grüße" 3\ncommit\nlist \\\n' >"$WORK/s.txt"
run "$WORK/s.txt"
LC_ALL=C sort "$WORK/out" >"$WORK/sorted"
printf 'dir "d" 160 0x1000\nlabel "My Volume" 0 0x2000\n' >"$WORK/want"
diff "$WORK/want" "$WORK/sorted" || fail "the listing of the root"

# A line without the status it expects: its message, exit 1, and an unmount
# without a commit even when the mask asks for one at the unmount.
printf 'mask 4000\nmkdir lost\nmkdir d\n' >"$WORK/s.txt"
run_status 1 "$WORK/s.txt"
expect_err "line 3: mkdir d: status 71"
expect_out ""
printf '!17 mkdir ok\n' >"$WORK/s.txt"
run_status 1 "$WORK/s.txt"
expect_err "line 1: !17 mkdir ok: status 0"
printf '!11 get lost "%s"\n!11 get ok "%s"\n' "$WORK/nothing" "$WORK/nothing" >"$WORK/s.txt"
run "$WORK/s.txt"
[ ! -e "$WORK/nothing" ] || fail "a failed get wrote its host file"

# The mask: a commit after each operation whose bit it holds, and at the
# unmount only with 0x4000.
printf 'mask 1\nmkdir kept\nmkdir kept\n' >"$WORK/s.txt"
run_status 1 "$WORK/s.txt"
printf 'mkdir uncommitted\n' >"$WORK/s.txt"
run "$WORK/s.txt"
printf 'mask 4000\nmkdir at-unmount\n' >"$WORK/s.txt"
run "$WORK/s.txt"
printf 'list \\\n' >"$WORK/s.txt"
run "$WORK/s.txt"
grep -q '^dir "kept" ' "$WORK/out" || fail "the mask did not commit the mkdir"
grep -q '^dir "at-unmount" ' "$WORK/out" || fail "the unmount did not commit with 0x4000"
! grep -q 'uncommitted' "$WORK/out" || fail "a change without a commit survived the unmount"

# Scripts that cannot be parsed: exit 2, the line and why, nothing done.
cp "$WORK/vol.img" "$WORK/before.img"
bad() {
  printf 'mkdir never\n%s\n' "$1" >"$WORK/s.txt"
  run_status 2 "$WORK/s.txt"
  expect_err "line 2: $1: $2"
  cmp -s "$WORK/vol.img" "$WORK/before.img" || fail "the unparsed script \"$1\" changed the image"
}
bad 'frobnicate x' 'unknown operation "frobnicate"'
bad 'mkdir' '"mkdir" takes 1 arguments'
bad 'rename a' '"rename" takes 2 arguments'
bad 'mkdir "abc' 'a quote is not closed'
bad 'mkdir "a"b' 'text right after a closing quote'
bad 'mkdir a"b' 'a quote inside an argument'
bad 'size f 12x' 'argument 2 is not a number'
bad 'size f 4294967296' 'argument 2 is not a number'
bad 'mask 0x' 'argument 1 is not a number'
bad 'mask 123456789' 'argument 1 is not a number'
bad '!x mkdir a' 'a bad expected status'
bad '!3' 'no operation'
bad "$(printf 'mkdir \xff')" 'argument 1 is not UTF-8 text'
bad 'get a ""' 'an empty host file name'
run_status 2 "$WORK/no such script"
expect_err "qtexercise: cannot read $WORK/no such script"
status=0
"$EXERCISE" >/dev/null 2>"$WORK/err" || status=$?
[ "$status" -eq 2 ] || fail "no arguments: exit $status"

# A host file that cannot be read: exit 2 and no commit.
printf 'mask 4000\nmkdir gone\nput "%s" x\n' "$WORK/no such file" >"$WORK/s.txt"
run_status 2 "$WORK/s.txt"
expect_err "line 3: put \"$WORK/no such file\" x: cannot read $WORK/no such file"
cmp -s "$WORK/vol.img" "$WORK/before.img" || fail "a host-file failure committed"

# A volume that is not there.
QUINTARA_DRIVE_Q="$WORK/missing.img" "$EXERCISE" Q: "$WORK/s.txt" >/dev/null 2>"$WORK/err" && fail "mounted nothing"
grep -q '^qtexercise: cannot mount Q:: status ' "$WORK/err" || fail "no mount message: $(cat "$WORK/err")"
echo "the script language behaves as documented"
