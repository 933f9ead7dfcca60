# Shared steps of the start benchmarks; sourced, never run.
#
# bench_programs BUILD_DIR|--package: sets $bench_build to the build whose programs are
# timed (build-package for --package, the package build that scripts/package makes) and
# prints which build it is, with its build type and flags. A plain build's programs are
# built first; the package build is timed as scripts/package left it, and fails when it
# has not been made.
bench_programs() {
  if [ "$1" = --package ]; then
    bench_build=$PWD/build-package
    [ -x "$bench_build/bin/loader" ] && [ -x "$bench_build/bin/sentry" ] ||
      bench_fail "no package build in $bench_build: run scripts/package first"
  else
    bench_build=$(realpath "$1")
    cmake --build "$bench_build" --target loader sentry >/dev/null
  fi
  local cache=$bench_build/CMakeCache.txt
  [ -f "$cache" ] || bench_fail "$bench_build is no CMake build (no CMakeCache.txt)"
  local type cxx link
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
  cxx=$(sed -n 's/^CMAKE_CXX_FLAGS:[A-Z]*=//p' "$cache")
  link=$(sed -n 's/^CMAKE_EXE_LINKER_FLAGS:[A-Z]*=//p' "$cache")
  if [ "$1" = --package ]; then
    echo "programs timed: the package build (scripts/package) in $bench_build"
  else
    echo "programs timed: the build in $bench_build (the package build is timed with --package)"
  fi
  echo "  $type; compiler flags: ${cxx:-none}; linker flags: ${link:-none}"
}

# bench_floors DIR: compiles the timer and the C floors into DIR with Debian's build flags,
# as the C programs they stand for (start-stop-daemon, xmlwf) are built.
bench_floors() {
  local cflags ldflags
  cflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS) $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS)"
  ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
  local name
  for name in starts/paired sentry/spawn_once sentry/reexec_once loader/ready_check; do
    # shellcheck disable=SC2086  # the flags are words
    cc -std=gnu11 $cflags $ldflags -o "$1/$(basename "$name")" "bench/$name.c" ||
      bench_fail "cannot compile bench/$name.c"
  done
}

# bench_row NAME GOAL OUTPUT: the figure of a row ("median ratio" of the timer's OUTPUT)
# against its goal; sets bench_missed=1 when it is above.
bench_row() {
  local ratio
  ratio=$(awk '/^median ratio/ { print $3 }' <<<"$3")
  [ -n "$ratio" ] || bench_fail "$1: no ratio measured"
  if awk -v r="$ratio" -v g="$2" 'BEGIN { exit !(r > g) }'; then
    printf '  %-62s %s   (goal <= %s: MISSED)\n' "$1" "$ratio" "$2"
    bench_missed=1
  else
    printf '  %-62s %s   (goal <= %s)\n' "$1" "$ratio" "$2"
  fi
}

bench_fail() {
  echo "${0#./}: $*" >&2
  exit 1
}
