#!/bin/sh
# Runs a Windows program of the cross build under Wine, in a Wine prefix of the
# build tree's own; the CMAKE_CROSSCOMPILING_EMULATOR of the mingw-w64 build.
#
#   wine-run.sh --prefix DIR PROGRAM.exe [ARGS...]   run a program (exit code passed through)
#   wine-run.sh --prefix DIR --init                  create the prefix and start its server
#
# The prefix is created on first use, under a lock, so that test discovery and
# parallel tests share one, and each run first makes sure its server is up.
#
# DLL search path of the program, in this order: the directories in
# KELVANE_WINE_DLL_DIRS (colon-separated Unix paths), those in WINEPATH
# (semicolon-separated, Unix or Windows paths), then, as the run path is on
# Linux, the directories of the DLLs the program links, which the build lists
# in PROGRAM.runtime-dlls.
#
# Exit code 77 (ctest's SKIP_RETURN_CODE of these tests) means Wine is missing.
set -euf

prefix=
init=no
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) prefix=$2; shift 2 ;;
    --init) init=yes; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ -z "$prefix" ] || { [ $init = no ] && [ $# -eq 0 ]; }; then
  echo "usage: $0 --prefix DIR (--init | PROGRAM [ARGS...])" >&2
  exit 2
fi

find_tool() {
  for candidate in "$@"; do
    case $candidate in
      /*) [ -x "$candidate" ] && { echo "$candidate"; return 0; } ;;
      *) command -v "$candidate" 2>/dev/null && return 0 ;;
    esac
  done
  return 1
}
# Debian's /usr/bin/wine wrapper warns about a missing 32-bit Wine on every
# start, and its wineserver wrapper forces -p0: use the 64-bit binaries.
wine=$(find_tool "${KELVANE_WINE:-}" /usr/lib/wine/wine64 wine64 wine) || {
  echo "wine-run.sh: Wine is not installed (apt-get install --no-install-recommends wine wine64); skipped" >&2
  exit 77
}
wineserver=$(find_tool "${KELVANE_WINESERVER:-}" /usr/lib/wine/wineserver64 wineserver64 wineserver) || {
  echo "wine-run.sh: wineserver is not installed; skipped" >&2
  exit 77
}

mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
export WINEPREFIX="$prefix"
export WINEARCH=win64
export WINESERVER="$wineserver"
export WINEDEBUG=-all
# No debugger on a crash (the test just fails with the exception code), no
# menu entries written into the home directory, and no Mono or Gecko installer
# prompts while the prefix is made.
export WINEDLLOVERRIDES="winedbg.exe=d;winemenubuilder.exe=d;mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
log="$prefix.log"

# The first program of a fresh wine server starts Wine's services, which keep
# that program's stdout and stderr open until the server exits: ctest would
# wait on the test's pipe for as long. So the server is started here, made
# persistent, and its services are started by a program whose output goes to
# the log. All under a lock (not inherited by Wine's processes), so that no
# program of a parallel run goes first.
exec 9>"$prefix.lock"
flock 9
ready="$prefix/.kelvane-ready"
if [ ! -f "$ready" ]; then
  # A prefix left half made by an interrupted run is made afresh; a
  # directory this script did not make is never emptied.
  owned="$prefix/.kelvane-prefix"
  if [ -n "$(ls -A "$prefix")" ] && [ ! -f "$owned" ]; then
    echo "wine-run.sh: $prefix is not empty and not a prefix of this build" >&2
    exit 1
  fi
  "$wineserver" -k </dev/null >/dev/null 2>&1 9>&- || true
  find "$prefix" -mindepth 1 -delete
  touch "$owned"
  "$wineserver" -p60 </dev/null >>"$log" 2>&1 9>&- || true
  "$wine" wineboot.exe -i </dev/null >>"$log" 2>&1 9>&- || {
    echo "wine-run.sh: wineboot failed, see $log" >&2
    exit 1
  }
  touch "$ready"
fi
# Exit code 0: no server was running, this one is fresh.
if "$wineserver" -p60 </dev/null >>"$log" 2>&1 9>&-; then
  "$wine" cmd.exe /c exit </dev/null >>"$log" 2>&1 9>&- || true
fi
flock -u 9
exec 9>&-
[ $init = yes ] && exit 0

# Unix directories become Windows paths on drive Z:, which is the Unix root
# in every new prefix; Windows paths are kept as they are.
to_windows_path() {
  case $1 in
    /*) printf 'Z:%s' "$(printf '%s' "$1" | sed 's|/|\\|g')" ;;
    *) printf '%s' "$1" ;;
  esac
}
search_path=
add_to_search_path() {
  old_ifs=$IFS
  IFS=$2
  for dir in $1; do
    [ -n "$dir" ] || continue
    search_path="${search_path:+$search_path;}$(to_windows_path "$dir")"
  done
  IFS=$old_ifs
}
add_to_search_path "${KELVANE_WINE_DLL_DIRS:-}" :
add_to_search_path "${WINEPATH:-}" ';'
if [ -f "$1.runtime-dlls" ]; then
  # One line, the DLLs separated by ';'.
  IFS= read -r linked <"$1.runtime-dlls" || true
  while IFS= read -r dll; do
    [ -z "$dll" ] || add_to_search_path "$(dirname "$dll")" ';'
  done <<EOF
$(printf '%s' "$linked" | tr ';' '\n')
EOF
fi
if [ -n "$search_path" ]; then
  export WINEPATH="$search_path"
fi

exec "$wine" "$@"
