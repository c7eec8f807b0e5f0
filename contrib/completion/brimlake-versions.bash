# bash completion for brimlake-versions: its commands (list, restore,
# prune, runs) and their options, folders for the destination root, the paths
# below it for a path relative to it. Installed as
# share/bash-completion/completions/brimlake-versions; works sourced on its
# own too.

# A word as typed, its opening quote and backslashes taken off, into REPLY.
_brimlake_versions_dequote() {
  local s=$1 c
  REPLY=
  [[ $s == [\'\"]* ]] && s=${s:1}
  while [[ -n $s ]]; do
    c=${s:0:1} s=${s:1}
    if [[ $c == '\' && -n $s ]]; then
      c=${s:0:1} s=${s:1}
    elif [[ $c == [\'\"] ]]; then
      continue
    fi
    REPLY+=$c
  done
}

# The names below the destination root dst that begin with cur (both as
# typed), _BRIMLAKE_ left out, a folder with its slash.
_brimlake_versions_below() {
  local dst cur name REPLY
  _brimlake_versions_dequote "$1"
  dst=$REPLY
  _brimlake_versions_dequote "$2"
  cur=$REPLY
  [[ $dst == '~'* ]] && dst=$HOME${dst#'~'}
  [[ -d $dst ]] || return
  compopt -o nospace 2>/dev/null
  while IFS= read -r name; do
    [[ $name == _BRIMLAKE_ ]] && continue
    if [[ -d $dst/$name ]]; then
      COMPREPLY+=("$(printf '%q' "$name")/")
    else
      COMPREPLY+=("$(printf '%q ' "$name")")
    fi
  done < <(cd -- "$dst" 2>/dev/null && compgen -f -- "$cur")
}

_brimlake_versions() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()
  # The command: the first word that is not an option.
  local i command='' at=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} != -* ]]; then
      command=${COMP_WORDS[i]}
      at=$i
      break
    fi
  done
  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W '--help -h --version' -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W 'list restore prune runs' -- "$cur")
    fi
    return
  fi

  local options
  case $command in
    list) options='--saved --help -h' ;;
    restore) options='--as-of --help -h' ;;
    prune) options='--keep-last --keep-within --apply --help -h' ;;
    runs) options='--last --help -h' ;;
    *) return ;;
  esac
  # An option's value: a time or a number, nothing to offer.
  case $prev in
    --as-of | --keep-last | --keep-within) return ;;
  esac
  [[ $cur == --*=* ]] && return
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi

  # The positional words so far, option values left out.
  local words=()
  for ((i = at + 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --as-of | --keep-last | --keep-within) ((i++)) ;;
      -*) ;;
      *) words+=("${COMP_WORDS[i]}") ;;
    esac
  done
  case ${#words[@]} in
    0) # the destination root
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      ;;
    1) # list, restore: a path relative to the destination root
      [[ $command == list || $command == restore ]] &&
        _brimlake_versions_below "${words[0]}" "$cur"
      ;;
    2) # restore: the target, which must not exist yet
      if [[ $command == restore ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      fi
      ;;
  esac
}
complete -F _brimlake_versions brimlake-versions brimlake-versions.exe
