# bash completion for morl: commands, options, and project ids from "morl state list".

_morl_projects() {
    morl state list --quiet 2>/dev/null
}

_morl_kinds() {
    morl kinds 2>/dev/null | cut -d' ' -f1
}

_morl() {
    local cur prev words cword
    _init_completion -s || return

    # The command and, for state, its subcommand: the first words that are not options.
    local command="" sub="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        --socket) ((i++)) ;;
        -*) ;;
        *)
            if [[ -z $command ]]; then
                command=${words[i]}
            elif [[ ($command == state || $command == help || $command == inventory) && -z $sub ]]; then
                sub=${words[i]}
            fi
            ;;
        esac
    done

    case $prev in
    --socket)
        _filedir
        return
        ;;
    --pwd)
        _filedir -d
        return
        ;;
    --hosts | --vars-file | --secrets-file | --failed-hosts)
        _filedir
        return
        ;;
    --var)
        return
        ;;
    --host)
        _known_hosts_real -- "$cur"
        return
        ;;
    --ssh-option)
        COMPREPLY=($(compgen -W "ConnectTimeout= IdentityFile= Port= ProxyJump= ServerAliveInterval=
            User= UserKnownHostsFile=" -- "$cur"))
        compopt -o nospace
        return
        ;;
    --parallel | --limit | --serial | --max-fail | --timeout | --max-host-output)
        return
        ;;
    --order)
        COMPREPLY=($(compgen -W "inventory sorted shuffle" -- "$cur"))
        return
        ;;
    --project)
        COMPREPLY=($(compgen -W "$(_morl_projects)" -- "$cur"))
        return
        ;;
    esac
    [[ $cur == --wait=* ]] && return

    local common="--socket --help --version"
    local hosts="--host --hosts --parallel --ssh-option --limit --order --become --timeout
        --max-host-output"
    local fleet="$hosts --serial --max-fail --failed-hosts"
    local vars="--vars-file --secrets-file --var"
    local checks="--allow-unknown-kinds --allow-unsafe-project"
    case $command in
    "")
        COMPREPLY=($(compgen -W "apply plan check destroy fmt facts kinds schema status state
            inventory abort help $common" -- "$cur"))
        ;;
    help)
        [[ -z $sub ]] && COMPREPLY=($(compgen -W "apply plan check destroy fmt facts kinds schema
            status state inventory abort" -- "$cur"))
        ;;
    inventory)
        case $sub in
        "") COMPREPLY=($(compgen -W "list $common" -- "$cur")) ;;
        list) COMPREPLY=($(compgen -W "--host --hosts --limit --order --json $common" -- "$cur")) ;;
        esac
        ;;
    apply)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--project --pwd --wait --wait= --json --quiet
                --detailed-exitcodes --adopt $fleet $vars $checks $common" -- "$cur"))
        else
            _filedir '@(yaml|yml)'
        fi
        ;;
    plan)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--project --pwd --json --adopt $fleet $vars $checks $common" \
                -- "$cur"))
        else
            _filedir '@(yaml|yml)'
        fi
        ;;
    check)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--project --pwd --wait --wait= --json --quiet --no-diff
                --adopt $fleet $vars $checks $common" -- "$cur"))
        else
            _filedir '@(yaml|yml)'
        fi
        ;;
    destroy)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--project --yes --dry-run --json --wait --wait= --adopt
                $hosts $common" -- "$cur"))
        else
            _filedir -d
        fi
        ;;
    fmt)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--hash --literal --pwd --allow-unknown-kinds $vars $common" \
                -- "$cur"))
        else
            _filedir '@(yaml|yml)'
        fi
        ;;
    facts)
        COMPREPLY=($(compgen -W "--json $common" -- "$cur"))
        ;;
    kinds)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$common" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$(_morl_kinds)" -- "$cur"))
        fi
        ;;
    schema)
        COMPREPLY=($(compgen -W "$common" -- "$cur"))
        ;;
    state)
        case $sub in
        "") COMPREPLY=($(compgen -W "list show rm $common" -- "$cur")) ;;
        list) COMPREPLY=($(compgen -W "--json --quiet $hosts $common" -- "$cur")) ;;
        rm) COMPREPLY=($(compgen -W "$(_morl_projects)" -- "$cur")) ;;
        show)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--json $common" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "$(_morl_projects)" -- "$cur"))
            fi
            ;;
        esac
        ;;
    status)
        COMPREPLY=($(compgen -W "--json $hosts $common" -- "$cur"))
        ;;
    abort)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--wait --wait= $hosts $common" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$(_morl_projects)" -- "$cur"))
        fi
        ;;
    esac
    [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
} &&
    complete -F _morl morl
