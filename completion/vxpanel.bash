# bash completion for vxpanel and vxcustom: commands, their options and file
# names; for vxcustom the panel file, then attribute specs letter by letter.

_vxpanel() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local commands="check list palette preview show suggest dump load help"
  if [[ $COMP_CWORD -eq 1 ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
    return
  fi
  local cmd=${COMP_WORDS[1]} opts="--help"
  case $cmd in
    list) opts+=" --format=table --format=tsv --format=json" ;;
    palette|preview) opts+=" --format=table --format=tsv --format=json --color --color=auto --color=never --color=always" ;;
    check) opts+=" --format=text --format=json" ;;
    show) opts+=" --panel --width --format=text --format=html --color --color=auto --color=never --color=always" ;;
    suggest) opts+=" --min --format=text --format=rules --color --color=auto --color=never --color=always" ;;
    load) opts+=" --partial --force" ;;
    help) mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur"); return ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
    return
  fi
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  compopt -o filenames 2>/dev/null
}

# The letters position k (0-3) of an attribute spec takes.
_vx_spec_letters() {
  case $1 in
    0|3) echo "b u g c r m o w *" ;;
    1) echo "n b *" ;;
    2) echo "n y *" ;;
  esac
}

_vxcustom() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  if [[ $COMP_CWORD -eq 1 ]]; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    compopt -o filenames 2>/dev/null
    return
  fi
  local att=${cur#\'}
  att=${att%\'}
  if [[ ${#att} -ge 4 ]]; then
    COMPREPLY=("'$att'")
    return
  fi
  # Read into an array: unquoted, the word * would become the folder's file names.
  local l letters
  read -ra letters <<<"$(_vx_spec_letters "${#att}")"
  COMPREPLY=()
  for l in "${letters[@]}"; do
    if [[ ${#att} -eq 3 ]]; then COMPREPLY+=("'$att$l'"); else COMPREPLY+=("'$att$l"); fi
  done
  compopt -o nospace 2>/dev/null
  [[ ${#att} -eq 3 ]] && compopt +o nospace 2>/dev/null
}

complete -F _vxpanel vxpanel
complete -F _vxcustom vxcustom
