#!/usr/bin/env bash
# A tree of a few hundred files and directories of every size class (empty,
# inline, and each tree depth up to 3 at 512-byte blocks) is built by one
# script on a formatted image and changed by a second (writes at offsets and
# beyond the end, size changes, renames across directories, deletes,
# attributes, the label, a preallocation). Fresh runs then read it back:
# every directory's entries with list, every file's bytes with get. A model
# of the tree in host files says what each must hold.
source "$(dirname "$0")/lib.sh"

fresh_volume 64M 512
host=$WORK/host
back=$WORK/back
mkdir -p "$host" "$back"

declare -A data  # volume path of a file -> host file with its expected bytes
declare -A attr  # volume path of a file -> its expected attribute bits
dirs=()          # volume directories, parents first
made=0
script=

emit() { printf '%s\n' "$*" >>"$script"; }
# bytes SIZE: a new host file of SIZE random bytes, named in REPLY.
bytes() {
  made=$((made + 1))
  REPLY=$host/$made
  head -c "$1" /dev/urandom >"$REPLY"
}
# copy PATH: the model file of PATH replaced by a private copy (it may be
# shared), named in REPLY.
copy() {
  made=$((made + 1))
  REPLY=$host/$made
  cp "${data[$1]}" "$REPLY"
  data[$1]=$REPLY
}
mkd() {
  emit "mkdir \"$1\""
  dirs+=("$1")
}
putf() {
  bytes "$2"
  emit "put \"$REPLY\" \"$1\""
  data[$1]=$REPLY
  if [ "$2" -eq 0 ]; then attr[$1]=0x0000; else attr[$1]=0x0100; fi
}
createf() {
  emit "create \"$1\""
  : >"$host/empty"
  data[$1]=$host/empty
  attr[$1]=0x0000
}

# ---- Build -------------------------------------------------------------------
script=$WORK/build.txt
: >"$script"
# Empty, inline (up to B - 64 = 448), depth 1 (up to 57344), depth 2 (up to
# 6422528), with every boundary on both sides.
sizes=(0 1 13 100 447 448 449 511 512 513 1000 1500 4096 8191 20000 57343 57344 57345 100000)
names=("f%d.bin" "file with blanks %d" "Grüße %d" "数据%d" "%d.a.b.c" \
  "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL%d")
k=0
fill_dir() {
  local dir=$1 i name
  for i in 0 1 2 3 4 5; do
    # shellcheck disable=SC2059
    printf -v name "${names[$i]}" "$i"
    if [ $((k % 7)) -eq 3 ]; then
      createf "$dir\\$name"
    else
      putf "$dir\\$name" "${sizes[$((k % ${#sizes[@]}))]}"
    fi
    k=$((k + 1))
  done
}
for i in 0 1 2 3 4 5 6 7 8 9; do
  mkd "d$i"
  fill_dir "d$i"
  for j in 0 1 2; do
    mkd "d$i\\s$j"
    fill_dir "d$i\\s$j"
  done
  mkd "d$i\\s0\\nested"
  fill_dir "d$i\\s0\\nested"
  [ $((i % 3)) -eq 0 ] && emit "commit"
done
putf "depth2 at the limit" 6422528
putf "depth3" 6422529
putf "depth3 larger" 7000000
emit "commit"
run "$script"
check_volume
[ ! -s "$WORK/out" ] || fail "the build printed: $(head -5 "$WORK/out")"

# ---- Changes, in a second run ------------------------------------------------
script=$WORK/change.txt
: >"$script"
# write PATH OFFSET SIZE: new bytes at OFFSET (a gap beyond the end reads as
# zeros).
writef() {
  bytes "$3"
  local chunk=$REPLY
  emit "write \"$1\" $2 \"$chunk\""
  copy "$1"
  dd if="$chunk" of="$REPLY" bs=1 seek="$2" conv=notrunc status=none
  archived "$1"
}
# archived PATH: a write or a size change sets the archive bit.
archived() {
  local bits
  printf -v bits '0x%04X' $((${attr[$1]} | 0x0100))
  attr[$1]=$bits
}
sizef() {
  emit "size \"$1\" $2"
  copy "$1"
  truncate -s "$2" "$REPLY"
  archived "$1"
}
# rename OLD NEW: moves a file or a directory with everything below it.
renamef() {
  emit "rename \"$1\" \"$2\""
  local p
  for p in "${!data[@]}"; do
    if [ "$p" = "$1" ] || [[ "$p" == "$1\\"* ]]; then
      data[$2${p#"$1"}]=${data[$p]}
      attr[$2${p#"$1"}]=${attr[$p]}
      unset 'data[$p]' 'attr[$p]'
    fi
  done
  local i
  for i in "${!dirs[@]}"; do
    p=${dirs[$i]}
    if [ "$p" = "$1" ] || [[ "$p" == "$1\\"* ]]; then
      dirs[$i]=$2${p#"$1"}
    fi
  done
}
deletef() {
  emit "delete \"$1\""
  unset 'data[$1]' 'attr[$1]'
}
rmdirf() {
  emit "rmdir \"$1\""
  local kept=() p
  for p in "${dirs[@]}"; do
    if [ "$p" != "$1" ]; then kept+=("$p"); fi
  done
  dirs=("${kept[@]}")
}

writef 'd0\f0.bin' 0 1                         # inline, in place
writef 'd0\file with blanks 1' 1 600           # inline file grows to depth 1
writef 'd1\s1\f0.bin' 100 2000                 # inside and past the end
writef 'd2\Grüße 2' 70000 3000                 # far beyond the end: a zeroed gap
writef 'depth3' 6422000 5000                   # across the depth-2 limit, in place
sizef 'd3\s2\数据3' 10                          # shrinking
sizef 'd4\f0.bin' 200000                       # growth reads as zeros
sizef 'depth2 at the limit' 6422529            # to depth 3
sizef 'depth3 larger' 448                      # from depth 3 back inline
renamef 'd5\s1' 'd6\s1 moved'                  # a directory across directories
renamef 'd7\f0.bin' 'd8\s2\renamed file'       # a file across directories
emit "commit"
for p in 'd9\s2\f0.bin' 'd9\s2\file with blanks 1' 'd9\s2\Grüße 2' 'd9\s2\数据3' 'd9\s2\4.a.b.c'; do
  deletef "$p"
done
deletef 'd9\s2\LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL5'
rmdirf 'd9\s2'   # emptied
emit "attr \"d0\\数据3\" 0x0900"
attr['d0\数据3']=0x0900
emit "label \"Test Volume\""
bytes 3000
emit "put \"$REPLY\" \"boot.bin\""
emit "prealloc \"boot.bin\" 3000"
emit "write \"boot.bin\" 0 \"$REPLY\""
data['boot.bin']=$REPLY
attr['boot.bin']=0x0100
emit "mask 4000"  # the unmount commits the rest
run "$script"

# ---- Read back ---------------------------------------------------------------
# Every directory: its entries as the model has them.
expected() {
  local dir=$1 p parent name
  {
  if [ -z "$dir" ]; then printf 'label "Test Volume" 0 0x2000\n'; fi
  for p in "${!data[@]}" "${dirs[@]}"; do
    if [[ "$p" == *\\* ]]; then parent=${p%\\*}; name=${p##*\\}; else parent=; name=$p; fi
    [ "$parent" = "$dir" ] || continue
    if [ -n "${data[$p]+x}" ]; then
      printf 'file "%s" %s %s\n' "$name" "$(stat -c %s "${data[$p]}")" "${attr[$p]}"
    else
      printf 'dir "%s" - 0x1000\n' "$name"
    fi
  done
  } | LC_ALL=C sort
}
for dir in "" "${dirs[@]}"; do
  diff <(expected "$dir") <(listing "$dir") >"$WORK/diff" || fail "directory \"$dir\": $(cat "$WORK/diff")"
done

script=$WORK/get.txt
: >"$script"
declare -A got
i=0
for p in "${!data[@]}"; do
  i=$((i + 1))
  got[$p]=$back/$i
  emit "get \"$p\" \"$back/$i\""
done
run "$script"
for p in "${!data[@]}"; do
  cmp -s "${data[$p]}" "${got[$p]}" || fail "file \"$p\" reads back other bytes"
done
check_volume
echo "checked ${#data[@]} files and $((${#dirs[@]} + 1)) directories"
