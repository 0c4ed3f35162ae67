# Sourced by the scripts: resolves the C++ and C compilers the way wendrel-build does
# (WENDREL_CXX, else clang++ 19 or newer, else the newest clang++-NN on PATH).
resolve_cxx() {
    if [ -n "${WENDREL_CXX:-}" ]; then echo "$WENDREL_CXX"; return 0; fi
    if command -v clang++ >/dev/null 2>&1; then
        major=$(clang++ -dumpversion 2>/dev/null | cut -d. -f1)
        if [ -n "$major" ] && [ "$major" -ge 19 ] 2>/dev/null; then echo clang++; return 0; fi
    fi
    best=""; bestn=0
    IFS=: ; for dir in $PATH; do
        for f in "$dir"/clang++-[0-9]*; do
            [ -x "$f" ] || continue
            n=${f##*clang++-}
            case "$n" in *[!0-9]*) continue ;; esac
            if [ "$n" -ge 19 ] && [ "$n" -gt "$bestn" ]; then best="clang++-$n"; bestn=$n; fi
        done
    done; unset IFS
    if [ -n "$best" ]; then echo "$best"; return 0; fi
    echo "no clang++ 19 or newer found (looked for WENDREL_CXX, clang++ and clang++-NN on PATH); run scripts/setup.sh" >&2
    return 1
}

resolve_cc() {
    if [ -n "${WENDREL_CC:-}" ]; then echo "$WENDREL_CC"; return 0; fi
    case "$1" in
        *clang++-[0-9]*) echo "${1%clang++-*}clang-${1##*clang++-}" ;;
        *clang++) echo "${1%clang++}clang" ;;
        *) echo "$1" ;;
    esac
}
