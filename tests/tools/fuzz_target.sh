# A libFuzzer target built with clang (AddressSanitizer, UBSan), sourced by each fuzz folder's
# run_fuzz.sh after it set `name` (the binary), `sources` (paths below the source tree, blank-
# separated) and `max_len`, and optionally `qt_modules` (pkg-config names, Qt6Core when unset) and
# `moc_headers` (headers below the source tree that declare QObject classes). Its seeds are the
# folder's seeds/. The modes of run_fuzz.sh:
#   run_fuzz.sh --build-only SOURCE_DIR WORK_DIR      builds WORK_DIR/<name>
#   run_fuzz.sh --run SOURCE_DIR WORK_DIR SECONDS     replays the committed seeds, then searches
#                                                     for SECONDS (builds first if needed)
#   run_fuzz.sh SOURCE_DIR WORK_DIR SECONDS           the same as --run (a long search by hand)
#   run_fuzz.sh --sources                             prints the source and header files, for CMake
# The corpus grows in WORK_DIR only; the committed seeds are read, never written. Exit 77 (skip)
# when clang is not installed.
set -eu
mode=--run
case "${1:-}" in --build-only | --run | --sources) mode=$1; shift ;; esac
qt_modules=${qt_modules:-Qt6Core}
moc_headers=${moc_headers:-}
if [ "$mode" = --sources ]; then
  for f in $sources $moc_headers; do echo "$f"; done
  exit 0
fi
src=$1
work=$2
seconds=${3:-60}
cxx=${FUZZ_CXX:-clang++}
binary="$work/$name"
seeds="$fuzz_dir/seeds"

build() {
  command -v "$cxx" >/dev/null 2>&1 || { echo "no $cxx: fuzzing skipped"; exit 77; }
  mkdir -p "$work"
  files=
  for f in $sources; do files="$files $src/$f"; done
  for h in $moc_headers; do
    out="$work/moc_$(basename "$h" .h).cpp"
    "$(pkg-config --variable=libexecdir Qt6Core)/moc" -I"$src" "$src/$h" -o "$out"
    files="$files $out"
  done
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++20 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$src" $(pkg-config --cflags $qt_modules) $files $(pkg-config --libs $qt_modules) -o "$binary.new"
  mv "$binary.new" "$binary"
}

if [ "$mode" = --build-only ]; then
  build
  exit 0
fi
[ -x "$binary" ] || build
mkdir -p "$work/corpus"
# A crash, leak or timeout exits 1: libFuzzer's own 77 is CTest's skip code here and would hide it.
options="-max_len=$max_len -timeout=10 -rss_limit_mb=2048 -error_exitcode=1 -timeout_exitcode=1 -artifact_prefix=$work/"
# Every committed seed once: a crash found earlier and kept as a seed fails the run at once.
# shellcheck disable=SC2086
"$binary" $options -runs=0 "$seeds"
# shellcheck disable=SC2086
exec "$binary" $options -max_total_time="$seconds" -print_final_stats=1 "$work/corpus" "$seeds"
