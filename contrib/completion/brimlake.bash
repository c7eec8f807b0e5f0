# bash completion for brimlake: its options, and folders for its two roots.
# Installed as share/bash-completion/completions/brimlake; works sourced
# on its own too.

_brimlake() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if [[ $COMP_CWORD -eq 1 && $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '--help -h --version' -- "$cur")
    return
  fi
  # An option stands alone; otherwise the source, then the destination.
  [[ $COMP_CWORD -ge 3 || ${COMP_WORDS[1]} == -* && $COMP_CWORD -ge 2 ]] &&
    return
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -d -- "$cur")
}
complete -F _brimlake brimlake brimlake.exe
