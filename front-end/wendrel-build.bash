# bash completion of wendrel-build: subcommands, options, test names (from `wendrel-build list
# tests` in the project) and the names of the lock file's git sources after `update`.
_wendrel_build()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local subcommands="test run clean new update list install watch help"
    local options="-r -v --verbose -q --quiet --project= -j --jobs= --help --version --debug --lib --shared --target= --march= --mtune= --sysroot= --runner="
    local sub="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --) [ -z "$sub" ] && sub=--; break ;;
            watch) subcommands="test run" ;; # what watch runs again follows it
            test|run|clean|new|update|list|install) sub=${COMP_WORDS[i]}; break ;;
        esac
    done
    case $sub in
        --) return 0 ;;
        test)
            options="$options --list --timeout="
            if [[ $cur != -* ]]; then
                COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" list tests 2>/dev/null)" -- "$cur"))
                return 0
            fi ;;
        update)
            if [[ $cur != -* ]]; then
                COMPREPLY=($(compgen -W "$(sed -n 's/^\[\(.*\)\]$/\1/p' wendrel.lock 2>/dev/null)" -- "$cur"))
                return 0
            fi ;;
        list) [[ $cur != -* ]] && { COMPREPLY=($(compgen -W "tests" -- "$cur")); return 0; } ;;
        install) options="$options --prefix=" ;;
        "") [[ $cur != -* ]] && { COMPREPLY=($(compgen -W "$subcommands" -- "$cur")); return 0; } ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then compopt -o nospace 2>/dev/null; fi
    return 0
}
complete -F _wendrel_build wendrel-build
