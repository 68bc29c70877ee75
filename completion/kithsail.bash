# bash completion for kithsail: commands, options, and the pair, collection
# and storage names of the configuration, which `kithsail complete pairs`
# and `kithsail complete storages` print (read from the configuration given
# with -c/--config on the command line so far, else the usual one).

# Prints the names `kithsail complete $1` gives, using the program named in
# COMP_WORDS[0] and the configuration option among the words before the
# cursor.
_kithsail_names() {
  local -a config=()
  local i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      -c | --config)
        # bash splits "--config=FILE" into "--config", "=", "FILE"
        [[ ${COMP_WORDS[i + 1]} == "=" ]] && ((i++))
        config=(--config "${COMP_WORDS[i + 1]}")
        ;;
      --config=*) config=(--config "${word#--config=}") ;;
      -c?*) config=(--config "${word#-c}") ;;
    esac
  done
  if ((${#config[@]})) && [[ ${config[1]} == "~/"* ]]; then
    config[1]=$HOME/${config[1]#"~/"}
  fi
  "${COMP_WORDS[0]}" "${config[@]}" complete "$1" 2>/dev/null
}

# Sets COMPREPLY to the lines of $1 that begin with the current word.
_kithsail_offer() {
  local IFS=$'\n'
  COMPREPLY=($(compgen -W "$1" -- "${COMP_WORDS[COMP_CWORD]}"))
}

_kithsail() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  COMPREPLY=()

  # The command: the first word that is neither an option nor its value.
  local i command="" word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      -c | --config | -v | --verbosity)
        [[ ${COMP_WORDS[i + 1]} == "=" ]] && ((i++))
        ((i++))
        ;;
      -*) ;;
      *) command=$word; break ;;
    esac
  done

  case $prev in
    -c | --config | --report)
      local IFS=$'\n'
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    -v | --verbosity)
      _kithsail_offer $'critical\nerror\nwarning\ninfo\ndebug'
      return
      ;;
  esac

  local options names=""
  case $command in
    "")
      if [[ $cur == -* ]]; then
        _kithsail_offer $'-c\n--config\n-v\n--verbosity\n--version\n-h\n--help'
      else
        _kithsail_offer $'sync\nmetasync\ndiscover\nrepair\nshowconfig\ndaemon\ncheck\ninit\nresolve'
      fi
      return
      ;;
    sync) options=$'--force-delete\n--no-force-delete\n--dry-run\n--keep-going\n--report' ;;
    metasync) options=$'--dry-run\n--keep-going' ;;
    discover) options=$'--list\n--no-list' ;;
    repair) options=$'--repair-unsafe-uid\n--no-repair-unsafe-uid' ;;
    showconfig) options="" ;;
    daemon) options=$'--force-delete\n--no-force-delete\n--interval\n--debounce\n--retry-pause\n--ready-fd' ;;
    check) options="" ;;
    init) options=$'--url\n--email\n--username\n--password-command\n--local\n--yes\n--append\n--google' ;;
    resolve) options=$'--take\n--ident\n--list\n--json\n--dry-run\n--ask' ;;
    *) return ;;
  esac
  if [[ $cur == -* ]]; then
    _kithsail_offer "$options"$'\n-h\n--help'
    return
  fi
  case $command in
    sync | metasync | daemon | resolve) names=$(_kithsail_names pairs) ;;
    discover | check) names=$(_kithsail_names pairs | grep -v /) ;;
    repair) names=$(_kithsail_names storages) ;;
  esac
  _kithsail_offer "$names"
}

complete -F _kithsail kithsail
