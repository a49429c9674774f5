#!/usr/bin/env bash
# Runs Windows test programs under Wine in a prefix private to one build folder.
#   wine.sh start <prefix>   create/boot the prefix and keep one wineserver alive for the test run
#   wine.sh stop  <prefix>   stop that wineserver
#   wine.sh run <program> [args...]   run a program; the prefix comes from QEL_WINEPREFIX/WINEPREFIX
set -u
cmd=${1:-}; shift || true
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
case "$cmd" in
  start)
    export WINEPREFIX=$1
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || { echo "wine.sh: wineboot failed for $WINEPREFIX" >&2; exit 1; }
    # A persistent server keeps later program starts cheap; it is stopped by 'stop'.
    wineserver -p >/dev/null 2>&1
    exit 0 ;;
  stop)
    export WINEPREFIX=$1
    wineserver -k >/dev/null 2>&1
    exit 0 ;;
  run)
    : "${WINEPREFIX:=${QEL_WINEPREFIX:-}}"
    if [ -z "$WINEPREFIX" ]; then echo "wine.sh: no WINEPREFIX set" >&2; exit 1; fi
    export WINEPREFIX
    exec wine "$@" ;;
  *)
    echo "usage: wine.sh start|stop <prefix> | run <program> [args...]" >&2; exit 2 ;;
esac
