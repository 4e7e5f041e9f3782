#!/bin/sh
# Runs the built `quarn` tool on the .npy files in tests/tools/data: every
# subcommand's success path and its main errors, each with its exact exit
# status, standard output and standard error.
#
# usage: quarn_cli_test.sh QUARN DATA_DIR
set -u
QUARN=$1
DATA=$2
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
# `quarn run` caches compiled programs by default: here in a directory of
# the test's own, never in the user's cache.
QUARN_CACHE_DIR=$TMP/cache
export QUARN_CACHE_DIR
# Relative input paths keep the messages independent of the checkout.
cd "$DATA" || exit 1
GOLDEN=../../core/golden
failures=0

fail() {
  echo "FAIL: $1" >&2
  failures=$((failures + 1))
}

# same WHAT EXPECTED FILE: the file's text, but for its final newlines, is EXPECTED.
same() {
  [ "$2" = "*" ] && return
  [ "$(cat "$3")" = "$2" ] && return
  fail "$1"
  printf '%s\n' "$2" | diff - "$3" >&2
}

# expect NAME STATUS STDOUT STDERR -- ARGS...: runs the tool with ARGS and
# compares its exit status and both streams (`*` skips a stream).
expect() {
  name=$1 status=$2 out=$3 err=$4
  shift 5
  "$QUARN" "$@" >"$TMP/out" 2>"$TMP/err"
  got=$?
  [ "$got" = "$status" ] || fail "$name: exit status $got, expected $status"
  same "$name: stdout" "$out" "$TMP/out"
  same "$name: stderr" "$err" "$TMP/err"
}

# expect_env NAME STATUS STDOUT STDERR ASSIGNMENTS -- ARGS...: as expect,
# with the tool run under `env ASSIGNMENTS` (space-separated, no quoting).
expect_env() {
  name=$1 status=$2 out=$3 err=$4 assignments=$5
  shift 6
  # shellcheck disable=SC2086
  env $assignments "$QUARN" "$@" >"$TMP/out" 2>"$TMP/err"
  got=$?
  [ "$got" = "$status" ] || fail "$name: exit status $got, expected $status"
  same "$name: stdout" "$out" "$TMP/out"
  same "$name: stderr" "$err" "$TMP/err"
}

MATMUL='chain(ij * jk ~ ijk, ijk ~ ik)'
PRODUCT='output 0 shape [2, 2]
[[58, 64],
 [139, 154]]'

# ---------------------------------------------------------------- check
expect "check expression" 0 'inputs: 2 (Free, Free)
outputs: 1' '' -- check 'ij * jk ~ ijk'
expect "check composition" 0 'inputs: 2 (Free, Bound)
outputs: 1' '' -- check 'chain(bind_input(ij * jk ~ ijk, 1), ijk ~ ik)'
expect "check fanout" 0 'inputs: 1 (Free)
outputs: 2' '' -- check 'fanout(identity, ik ~ i)'
# Only -x, --name and --name=value are options: this source is no option.
expect "check source with a sign" 0 'inputs: 1 (Free)
outputs: 1' '' -- check '-ij ~ ij'
expect "check parse error" 1 '' 'quarn: ParseError { offset: 4, message: "expected pattern" }
  ab ~
      ^
hint: a pattern is one letter a-z per dimension (`ij`), or `.` for a scalar' -- check 'ab ~'
expect "check parse error in a composition" 1 '' 'quarn: ParseError { offset: 11, message: "expected pattern" }
  chain(ij * ~ ij, ij ~ i)
             ^
hint: a pattern is one letter a-z per dimension (`ij`), or `.` for a scalar' -- check 'chain(ij * ~ ij, ij ~ i)'
expect "check composition syntax" 1 '' 'quarn: ParseError { offset: 12, message: "`chain` needs at least two components" }
  chain(ij ~ i)
              ^' -- check 'chain(ij ~ i)'
expect "check boundary error" 1 '' 'quarn: cannot bind nonexistent input 3
hint: inputs count from 0; `quarn check` shows how many a part has' -- check 'bind_input(ij ~ i, 3)'
expect "check validation error" 1 '' 'quarn: LowerError { message: "expr 0: output axis `k` does not appear in the input" }
hint: every output axis must come from an input; to repeat values along a new axis, read a tensor that has it: `ij + i ~ ij`' -- check 'ij ~ k'

# ---------------------------------------------------------------- code
expect "code" 0 "$(cat "$GOLDEN/row_sum.c")" '' -- code 'ij ~ i'
expect "code on the cpu" 0 "$(cat "$GOLDEN/row_sum.c")" '' -- code 'ij ~ i' --device=cpu
expect "code error" 1 '' 'quarn: LowerError { message: "expr 0: split factor of `j` is 0" }
hint: a split factor is at least 1: `j:4`' -- code 'ij ~ i | j:0 |'

# ---------------------------------------------------------------- schedules
# Unscheduled expressions get the compiler's schedule by default; written
# ones keep theirs; --as-written compiles the text as written.
expect "schedule" 0 'ij ~ j | | i j' '' -- schedule 'ij ~ j'
# The fast tier keeps a tile of the product in registers, as large as the
# machine's vector registers hold (8 x 32 with AVX-512, 4 x 16 without); the
# exact tier fuses the product into the sum's loops.
if grep -qw avx512f /proc/cpuinfo; then TILE='i:8, k:32'; else TILE='i:4, k:16'; fi
expect "schedule of a chain" 0 "chain(ij * jk ~ ijk | $TILE | i k j i' k', ijk ~ ik | $TILE | i k j i' k' 0)" '' -- schedule "$MATMUL"
expect "schedule of a chain, exact" 0 'chain(ij * jk ~ ijk, ijk ~ ik | | i j k 0)' '' -- schedule "$MATMUL" --exact
expect "schedule keeps a written one" 0 'ij ~ j | | j i' '' -- schedule 'ij ~ j | | j i'
expect "schedule error" 1 '' 'quarn: LowerError { message: "expr 0: output axis `k` does not appear in the input" }
hint: every output axis must come from an input; to repeat values along a new axis, read a tensor that has it: `ij + i ~ ij`' -- schedule 'ij ~ k'
# The choice is made for the tier that is built: run's fast tier computes
# the exponentials twice rather than storing them, the exact tier stores them.
SOFTMAX='chain(fanout(identity, >ik ~ i), ik - i ~ ik, ^ik ~ ik, fanout(identity, ik ~ i), ik / i ~ ik)'
expect "schedule for the fast tier" 0 'chain(fanout(identity, >ik ~ i), ik - i ~ ik | | i 1 k, ^ik ~ ik | | i k 0, fanout(identity, ik ~ i | | i k 0), ik / i ~ ik | | i 1 k 0)' '' -- schedule "$SOFTMAX"
expect "schedule for the exact tier" 0 'chain(fanout(identity, >ik ~ i), ik - i ~ ik | | i 1 k, ^ik ~ ik | | i k 0, fanout(identity, ik ~ i), ik / i ~ ik | | i 1 k)' '' -- schedule "$SOFTMAX" --exact
# With inputs, a few candidates are timed on them and the fastest printed.
expect "schedule measured" 0 '*' '*' -- schedule "$MATMUL" a.npy b.npy
grep -qx 'chain(ij \* jk ~ ijk.*)' "$TMP/out" || fail "schedule measured: stdout is no program"
grep -q '^quarn: 3 candidates measured on the inputs' "$TMP/err" || fail "schedule measured: no report"
grep -q "ijk ~ ik | $TILE | i k j i' k' 0)  (the cost model.s choice)\$" "$TMP/err" || fail "schedule measured: no choice"
expect "schedule measured, wrong inputs" 1 '' 'quarn: expected 2 inputs, got 1' -- schedule "$MATMUL" a.npy
expect "schedule measured on the gpu" 2 '' '*' -- schedule "$MATMUL" a.npy b.npy --device cuda
expect "code as written" 0 "$(cat "$GOLDEN/row_sum.c")" '' -- code 'ij ~ i' --as-written
expect "code, automatic" 0 "$("$QUARN" code 'ij ~ j | | i j')" '' -- code 'ij ~ j' --auto

# ---------------------------------------------------------------- explain
expect "explain" 0 '*' '' -- explain "$MATMUL"
grep '^== ' "$TMP/out" >"$TMP/sections"
printf '%s\n' '== node graph ==' '== stage program ==' '== kernel program ==' \
  '== execution plan ==' | cmp -s - "$TMP/sections" || fail "explain: sections"
grep -q '^node 1: Add, rank 3$' "$TMP/out" || fail "explain: node graph text"
grep -q '^  dispatch kernel 0 reads \[Input(0), Input(1)\]' "$TMP/out" || fail "explain: plan text"
expect "explain error" 1 '' 'quarn: LowerError { message: "expr 0: output axis `k` does not appear in the input" }
hint: every output axis must come from an input; to repeat values along a new axis, read a tensor that has it: `ij + i ~ ij`' -- explain 'ij ~ k'

# ---------------------------------------------------------------- run
expect "run prints" 0 "$PRODUCT" '' -- run "$MATMUL" a.npy b.npy
expect "run converts" 0 "$PRODUCT" 'quarn: warning: a_f64.npy: converted float64 to float32
quarn: warning: b_i32.npy: converted int32 to float32' -- run "$MATMUL" a_f64.npy b_i32.npy
expect "run scalar and vector" 0 'output 0 shape []
5
output 1 shape [3]
[0.5, -1, 2]' '' -- run 'pair(. ~ ., i ~ i)' s.npy v.npy

# Outputs to files: the identity's output is a.npy again, byte for byte.
expect "run writes" 0 '' '' -- run 'fanout(identity, ij ~ i)' a.npy -o "$TMP/o0.npy" -o "$TMP/o1.npy"
cmp -s a.npy "$TMP/o0.npy" || fail "run writes: first output differs from a.npy"
expect "run reads what it wrote" 0 'output 0 shape [2]
[6, 15]' '' -- run 'i ~ i' "$TMP/o1.npy"

expect "run times" 0 "$PRODUCT" '*' -- run "$MATMUL" a.npy b.npy --time
grep -Eq '^compile: [0-9.]+ (us|ms|s)$' "$TMP/err" || fail "run times: compile line"
grep -Eq '^exec: [0-9.]+ (us|ms|s) median of [0-9]+ runs$' "$TMP/err" || fail "run times: exec line"
# --runs N times exactly N runs, the printed one included, and the result
# comes out before the timing starts.
for runs in 1 3; do
  "$QUARN" run "$MATMUL" a.npy b.npy --runs $runs >"$TMP/both" 2>&1 || fail "run --runs $runs: status"
  [ "$(head -n 1 "$TMP/both")" = 'output 0 shape [2, 2]' ] || fail "run --runs $runs: result first"
  noun=runs
  [ $runs = 1 ] && noun=run
  tail -n 1 "$TMP/both" | grep -Eq "^exec: [0-9.]+ (us|ms|s) median of $runs $noun\$" ||
    fail "run --runs $runs: exec line"
done
expect "run --runs 0" 2 '' 'quarn: `--runs` takes a count from 1 to 1000000, not `0`
run `quarn help` for usage' -- run "$MATMUL" a.npy b.npy --runs 0

# npy_f32 FILE N BYTES4: a .npy file of N float32 elements, each the four
# little-endian bytes BYTES4 (printf escapes), or zeros when BYTES4 is empty.
npy_f32() {
  {
    printf '\223NUMPY\001\000\166\000'
    printf "%-117s\n" "{'descr': '<f4', 'fortran_order': False, 'shape': ($2,), }"
    if [ -z "$3" ]; then
      head -c $(($2 * 4)) /dev/zero
    else
      i=0
      while [ $i -lt "$2" ]; do printf "$3"; i=$((i + 1)); done
    fi
  } >"$1"
}
# Outputs of more than 1000 elements show their corners, unless --full.
npy_f32 "$TMP/ones40.npy" 40 '\000\000\200\077'
ROW='[1, 1, 1, ..., 1, 1, 1]'
expect "run summarises" 0 "output 0 shape [40, 40]
[$ROW,
 $ROW,
 $ROW,
 ...,
 $ROW,
 $ROW,
 $ROW]" '' -- run 'i * j ~ ij' "$TMP/ones40.npy" "$TMP/ones40.npy"
expect "run --full" 0 '*' '' -- run 'i * j ~ ij' "$TMP/ones40.npy" "$TMP/ones40.npy" --full
[ "$(grep -c '^ \?\[\?\[1, 1, 1, 1, 1, 1, 1' "$TMP/out")" = 40 ] || fail "run --full: 40 whole rows"

# Intermediates the process cannot have: 2^15 x 2^15 floats under a 1 GB
# address-space limit, as written (an automatic schedule would fuse them away).
# The run is refused before it starts. A sanitizer runtime reserves terabytes
# of shadow memory at start and cannot run under such a limit at all.
if ! ldd "$QUARN" | grep -q 'lib[at]san'; then
  npy_f32 "$TMP/v32k.npy" 32768 ''
  (ulimit -v 1000000 && exec "$QUARN" run --as-written 'chain(i * j ~ ij, ij ~ i)' "$TMP/v32k.npy" "$TMP/v32k.npy") \
    >"$TMP/out" 2>"$TMP/err"
  status=$?
  [ $status = 1 ] || fail "run over the memory limit: exit status $status, expected 1"
  same "run over the memory limit: stderr" 'quarn: program needs 4294967296 bytes of intermediates for these inputs, more than this process can allocate' "$TMP/err"
fi

# The compiler and the temporary directory, when they fail, are named; a
# successful run leaves no file in the temporary directory.
mkdir "$TMP/objects" "$TMP/nocc"
expect_env "run leaves no file" 0 'output 0 shape [2]
[6, 15]' '' "TMPDIR=$TMP/objects" -- run 'ij ~ i' a.npy
[ -z "$(ls -A "$TMP/objects")" ] || fail "run leaves no file: $(ls -A "$TMP/objects")"
expect_env "run without cc" 1 '' 'quarn: cannot run the compiler `cc`: No such file or directory (os error 2)' \
  "PATH=/nonexistent TMPDIR=$TMP/nocc" -- run 'ij ~ i' a.npy
expect_env "run without TMPDIR" 1 '' "quarn: cannot write the program's source into the temporary directory $TMP/missing (TMPDIR): No such file or directory (os error 2)" \
  "TMPDIR=$TMP/missing" -- run 'ij ~ i' a.npy

expect "run bad source" 1 '' 'quarn: ParseError { offset: 9, message: "expected axis" }
  ij ~ i | 
           ^
hint: after `|` come the splits (`j:4`) or a second `|`: `ij ~ i | j:4 |` or `ij ~ i || i j`' -- run 'ij ~ i | ' a.npy
expect "run missing file" 1 '' 'quarn: missing.npy: No such file or directory' -- run 'ij ~ i' missing.npy
expect "run converts int64" 0 'output 0 shape [2]
[6, 15]' 'quarn: warning: a_i64.npy: converted int64 to float32' -- run 'ij ~ i' a_i64.npy
expect "run Fortran order" 1 '' 'quarn: a_fortran.npy: Fortran-order arrays are not supported (expected C order)' -- run 'ij ~ i' a_fortran.npy
expect "run truncated data" 1 '' 'quarn: a_truncated.npy: data is truncated: shape [2, 3] of float32 needs 24 bytes, the file has 16' -- run 'ij ~ i' a_truncated.npy
expect "run too few inputs" 1 '' 'quarn: expected 2 input files, got 1' -- run "$MATMUL" a.npy
expect "run too many inputs" 1 '' 'quarn: expected 1 input file, got 2' -- run 'ij ~ i' a.npy b.npy
expect "run output files" 1 '' 'quarn: expected 2 output files, got 1' -- run 'fanout(identity, ij ~ i)' a.npy -o "$TMP/x.npy"
expect "run one output file" 1 '' 'quarn: expected 1 output file, got 2' -- run 'ij ~ i' a.npy -o "$TMP/x.npy" -o "$TMP/y.npy"
expect "run unwritable output" 1 '' "quarn: $TMP/none/x.npy: No such file or directory" -- run 'ij ~ i' a.npy -o "$TMP/none/x.npy"
# The library checks every call against the program before running it.
expect "run inconsistent shapes" 1 '' 'quarn: input 1 (b.npy) dimension 0 is 3 but must equal input 0 (a.npy) dimension 0 (2)
hint: one letter names both dimensions, so their lengths must agree' -- run 'ij * ij ~ ij' a.npy b.npy
expect "run inconsistent through a chain" 1 '' 'quarn: input 2 (b.npy) dimension 0 is 3 but must equal input 0 (a.npy) dimension 0 (2)
hint: one letter names both dimensions, so their lengths must agree' -- run 'chain(ij * ij ~ ij, ij * ij ~ ij)' a.npy a.npy b.npy
expect "run wrong rank" 1 '' 'quarn: input 0 (a.npy) has rank 2, expected 3' -- run 'ijk ~ ijk' a.npy

# ---------------------------------------------------------------- cache
# The runs above filled $TMP/cache; a run of the same program is a hit.
expect "cache shows" 0 '*' '' -- cache
grep -qx "directory: $TMP/cache" "$TMP/out" || fail "cache shows: directory line"
grep -Eqx 'entries: [1-9][0-9]*' "$TMP/out" || fail "cache shows: entries line"
grep -Eqx 'size: [0-9.]+ (KiB|MiB) \(at most 256.0 MiB\)' "$TMP/out" || fail "cache shows: size line"
expect "run from the cache" 0 "$PRODUCT" '' -- run "$MATMUL" a.npy b.npy
expect "cache clear" 0 '*' '' -- cache clear
grep -Eqx "removed [1-9][0-9]* entries \([0-9.]+ (KiB|MiB)\) from $TMP/cache" "$TMP/out" ||
  fail "cache clear: removed line"
EMPTY="directory: $TMP/cache
entries: 0
size: 0 bytes (at most 256.0 MiB)"
expect "cache cleared" 0 "$EMPTY" '' -- cache
expect "run --no-cache" 0 "$PRODUCT" '' -- run "$MATMUL" a.npy b.npy --no-cache
expect "run --no-cache stores nothing" 0 "$EMPTY" '' -- cache
QUARN_CACHE_DIR=
expect "run with the cache off" 0 "$PRODUCT" '' -- run "$MATMUL" a.npy b.npy
expect "cache off" 0 'compile cache: off (QUARN_CACHE_DIR is empty)' '' -- cache
QUARN_CACHE_DIR=$TMP/cache
expect "cache stayed empty" 0 "$EMPTY" '' -- cache
# Not set: the user's cache location, $XDG_CACHE_HOME/quarn, else
# ~/.cache/quarn (both pointed into $TMP here).
unset QUARN_CACHE_DIR
SAVED_HOME=${HOME-}
HOME=$TMP/home XDG_CACHE_HOME=$TMP/xdg
export HOME XDG_CACHE_HOME
expect "run caches under XDG_CACHE_HOME" 0 "$PRODUCT" '' -- run "$MATMUL" a.npy b.npy
ls "$TMP"/xdg/quarn/*.so >/dev/null 2>&1 || fail "run caches under XDG_CACHE_HOME: no entry"
unset XDG_CACHE_HOME
expect "cache under HOME" 0 "directory: $TMP/home/.cache/quarn
entries: 0
size: 0 bytes (at most 256.0 MiB)" '' -- cache
HOME=$SAVED_HOME
QUARN_CACHE_DIR=$TMP/cache
export QUARN_CACHE_DIR
ln -s "$TMP/cache" "$TMP/link"
QUARN_CACHE_DIR=$TMP/link
expect "run with a linked cache" 0 "$PRODUCT" '' -- run "$MATMUL" a.npy b.npy
expect "cache linked" 1 '' "quarn: compile cache $TMP/link not used: it is a symbolic link" -- cache
QUARN_CACHE_DIR=$TMP/cache
QUARN_CACHE_MAX_SIZE=lots
export QUARN_CACHE_MAX_SIZE
expect "cache size not a size" 0 "$EMPTY" 'quarn: warning: QUARN_CACHE_MAX_SIZE=lots is not a size (bytes, or a number followed by K, M or G); the default 256M is used' -- cache
unset QUARN_CACHE_MAX_SIZE
expect "cache bad argument" 2 '' 'quarn: unexpected argument `purge` (expected `quarn cache` or `quarn cache clear`)
run `quarn help` for usage' -- cache purge

# ---------------------------------------------------------------- usage
expect "no command" 2 '' 'quarn: missing command
run `quarn help` for usage' --
expect "unknown command" 2 '' 'quarn: unknown command `compile`
run `quarn help` for usage' -- compile 'ij ~ i'
expect "missing source" 2 '' 'quarn: missing SOURCE
run `quarn help` for usage' -- check
expect "extra argument" 2 '' 'quarn: unexpected argument `a.npy`
run `quarn help` for usage' -- check 'ij ~ i' a.npy
expect "unknown device" 2 '' 'quarn: unknown device `gpu` (expected cpu or cuda)
run `quarn help` for usage' -- code 'ij ~ i' --device gpu
expect "option of another command" 2 '' 'quarn: unknown option `-o`
run `quarn help` for usage' -- code 'ij ~ i' -o x.npy
expect "dot takes no value" 2 '' 'quarn: `--dot` takes no value
run `quarn help` for usage' -- explain 'ij ~ i' --dot=yes
expect "help" 0 '*' '' -- help
grep -q '^usage: quarn check SOURCE$' "$TMP/out" || fail "help: usage line"

# ---------------------------------------------------------------- numpy
# Where numpy is installed, it must read the shipped files as we wrote them,
# np.save must write the very bytes our writer writes, and the tool must
# read what np.save wrote in each dtype and byte order it accepts.
python=
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import numpy' >/dev/null 2>&1; then
    python=$candidate
    break
  fi
done
if [ -n "$python" ]; then
  "$python" - "$QUARN" "$TMP" <<'PY' || fail "numpy cross-check"
import subprocess, sys
import numpy as np

quarn, tmp = sys.argv[1], sys.argv[2]
bad = []
def check(ok, what):
    if not ok:
        bad.append(what)

a = np.arange(1, 7, dtype=np.float32).reshape(2, 3)
b = np.arange(7, 13, dtype=np.float32).reshape(3, 2)
for name, want in [("a.npy", a), ("b.npy", b), ("v.npy", np.array([0.5, -1, 2], np.float32)),
                   ("s.npy", np.array(5, np.float32)), ("a_f64.npy", a.astype(np.float64)),
                   ("b_i32.npy", b.astype(np.int32))]:
    got = np.load(name)
    check(got.dtype == want.dtype and got.shape == want.shape and (got == want).all(), "np.load " + name)

def run(source, *args):
    return subprocess.run([quarn, "run", source, *args], capture_output=True, text=True)

# Our writer's bytes equal np.save's, for every rank (one program copies
# all four arrays).
arrays = [np.float32(2.5), np.array([1, -2], np.float32), a,
          np.arange(24, dtype=np.float32).reshape(2, 3, 4) / 8]
outputs = []
for i, array in enumerate(arrays):
    np.save(f"{tmp}/np{i}.npy", array)
    outputs += ["-o", f"{tmp}/ours{i}.npy"]
out = run("pair(. ~ ., i ~ i, ij ~ ij, ijk ~ ijk)", *[f"{tmp}/np{i}.npy" for i in range(4)], *outputs)
check(out.returncode == 0, f"copying numpy's files: {out.stderr}")
for i, array in enumerate(arrays):
    check(open(f"{tmp}/np{i}.npy", "rb").read() == open(f"{tmp}/ours{i}.npy", "rb").read(),
          f"np.save and our writer differ for shape {array.shape}")

# Every dtype and byte order the reader accepts, as numpy writes them.
dtypes = ["<f4", ">f4", "<f8", ">f8", "<i4", ">i4", "<i8", ">i8"]
for dtype in dtypes:
    np.save(f"{tmp}/m{dtype[1:]}{dtype[0] == '>'}.npy", a.astype(dtype))
out = run("pair(" + ", ".join(["ij ~ i"] * len(dtypes)) + ")",
          *[f"{tmp}/m{d[1:]}{d[0] == '>'}.npy" for d in dtypes])
want = "".join(f"output {i} shape [2]\n[6, 15]\n" for i in range(len(dtypes)))
check(out.returncode == 0 and out.stdout == want, f"numpy dtypes: {out}")

np.save(f"{tmp}/f.npy", np.asfortranarray(a))
out = run("ij ~ i", f"{tmp}/f.npy")
check(out.returncode == 1 and "Fortran-order arrays are not supported" in out.stderr, "Fortran order")
np.save(f"{tmp}/u.npy", a.astype(np.uint8))
out = run("ij ~ i", f"{tmp}/u.npy")
check(out.returncode == 1 and "unsupported dtype '|u1'" in out.stderr, "uint8")

for what in bad:
    print("FAIL: numpy: " + what, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
else
  echo "numpy is not installed: the numpy cross-check is skipped"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all quarn CLI checks passed"
