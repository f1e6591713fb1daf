# Shared by the scripts: where things live. Sourced, not run.
VELMORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VELMORA_SQLITE_VERSION=3.40.1
VELMORA_SQLITE_DIR=${VELMORA_SQLITE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora/sqlite-$VELMORA_SQLITE_VERSION}
VELMORA_BUILD_DIR=${VELMORA_BUILD_DIR:-$VELMORA_ROOT/build}
export VELMORA_SQLITE_DIR
# The Windows build (MinGW-w64 cross compile) and the Wine prefix its tests run in.
VELMORA_WINDOWS_BUILD_DIR=${VELMORA_WINDOWS_BUILD_DIR:-$VELMORA_ROOT/build-windows}
VELMORA_WINEPREFIX=${VELMORA_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora/wine}

# Wine shuts its own services down whenever no ordinary program runs, and starts
# them again (seconds) for the next one. An idle cmd.exe, reading from this
# shell until the shell ends, keeps them up between test programs. Commands run
# afterwards get `9>&-`: a Wine process that inherited the pipe (Wine's services
# start from whichever program needs them) would keep cmd.exe waiting forever.
# The first Wine program also starts wineserver and Wine's services, which keep
# its output open; a short program run here, after the keeper, waits until they
# are up with their output on /dev/null, so no test's output is held open by them.
wine_keep_running() {
  exec 9> >(WINEPREFIX="$VELMORA_WINEPREFIX" WINEDEBUG=-all wine cmd.exe >/dev/null 2>&1)
  WINEPREFIX="$VELMORA_WINEPREFIX" WINEDEBUG=-all wine cmd.exe /c exit >/dev/null 2>&1 9>&- || true
}
