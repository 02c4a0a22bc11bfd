#!/usr/bin/env bash
# The shell completions offer what vxpanel says it takes, so that a command
# or option added to vxpanel and not to them shows here: its commands, and
# each command's options with their values, as the usage lines of
# `vxpanel --help` give them. The bash completion is run; the zsh one is
# read (its command list and each command's options). And vxcustom's
# attribute letters stay letters in a folder whose file names they match.
#
#   completion/completion_test.sh SOURCE_DIR VXPANEL
set -uo pipefail
src=$1
vxpanel=$2
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The words a usage option stands for: "--format a|b" gives --format=a and
# --format=b; "--color[=a|b]" gives --color, --color=a and --color=b;
# "--width N" and "--force" give themselves.
option_words() {
  local o=$1 name values
  name=${o%%[[ ]*}
  if [[ $o == *"[="* ]]; then
    values=${o#*\[=}
    values=${values%]}
    echo "$name"
  elif [[ $o == *" "[a-z]* ]]; then
    values=${o#* }
  else
    echo "$name"
    return
  fi
  local v
  IFS='|' read -ra vs <<<"$values"
  for v in "${vs[@]}"; do echo "$name=$v"; done
}

declare -A expected
commands=()
while IFS= read -r line; do
  [[ $line =~ ^(usage:)?\ *vxpanel\ ([a-z]+)(.*)$ ]] || continue
  cmd=${BASH_REMATCH[2]}
  commands+=("$cmd")
  words="--help"
  while IFS= read -r o; do
    [[ -n $o ]] && words+=$'\n'"$(option_words "$o")"
  done < <(grep -oE -- '--[a-z]+(\[=[a-z|]+\]| [a-z|]+| [A-Z]+)?' <<<"${BASH_REMATCH[3]}")
  expected[$cmd]=$(sort <<<"$words")
done < <("$vxpanel" --help)
[[ ${#commands[@]} -ge 8 ]] || fail "vxpanel --help gave ${#commands[@]} commands: ${commands[*]}"

# ---- bash ----
# shellcheck source=vxpanel.bash
source "$src/completion/vxpanel.bash"
complete() { :; }  # the file's own `complete` lines have run; nothing more is needed
reply() { printf '%s\n' "${COMPREPLY[@]}" | sort; }

COMP_WORDS=(vxpanel "")
COMP_CWORD=1
_vxpanel
want=$(printf '%s\n' "${commands[@]}" help --help --version | sort)
[[ $(reply) == "$want" ]] || fail "bash: vxpanel's commands: $(reply | tr '\n' ' ') where vxpanel has $(tr '\n' ' ' <<<"$want")"

for cmd in "${commands[@]}"; do
  COMP_WORDS=(vxpanel "$cmd" --)
  COMP_CWORD=2
  _vxpanel
  [[ $(reply) == "${expected[$cmd]}" ]] ||
    fail "bash: vxpanel $cmd offers $(reply | tr '\n' ' ') where vxpanel takes $(tr '\n' ' ' <<<"${expected[$cmd]}")"
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vxcompletion.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/wnnzz.pnl" "$scratch/wnn-notes.txt"
(
  cd "$scratch" || exit 1
  COMP_WORDS=(vxcustom f.pnl "'wnn")
  COMP_CWORD=2
  _vxcustom
  want=$(printf "'wnn%s'\n" b u g c r m o w '*' | sort)
  [[ $(reply) == "$want" ]] || { echo "FAIL: bash: vxcustom f.pnl 'wnn offers $(reply | tr '\n' ' ')"; exit 1; }
) || failures=$((failures + 1))

# ---- zsh (read, not run) ----
zfile=$src/completion/_vxpanel
zcommands=$(sed -n "s/^ *'\([a-z]*\):.*/\1/p" "$zfile" | sort)
want=$(printf '%s\n' "${commands[@]}" help | sort)
[[ $zcommands == "$want" ]] || fail "zsh: vxpanel's commands: $(tr '\n' ' ' <<<"$zcommands") where vxpanel has $(tr '\n' ' ' <<<"$want")"
for cmd in "${commands[@]}"; do
  # The command's branch of the case, continued lines joined.
  branch=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$zfile" | grep -E "^ +$cmd\) ")
  if [[ -z $branch ]]; then
    fail "zsh: no branch for vxpanel $cmd"
    continue
  fi
  words=""
  while IFS= read -r option; do
    name=$(grep -oE -- '--[a-z]+' <<<"$option")
    if [[ $option == *"=["* ]]; then
      # '--format=[...]:form:(a b)' takes --format=a and --format=b; --color also stands alone.
      values=$(grep -oE '\([a-z ]+\)' <<<"$option" | tr -d '()')
      [[ $name == --color ]] && words+="$name"$'\n'
      for v in $values; do words+="$name=$v"$'\n'; done
    else
      words+="$name"$'\n'
    fi
  done < <(grep -oE -- "'\*?--[a-z]+[^']*'" <<<"$branch")
  got=$(sort <<<"${words%$'\n'}")
  [[ $got == "${expected[$cmd]}" ]] ||
    fail "zsh: vxpanel $cmd offers $(tr '\n' ' ' <<<"$got") where vxpanel takes $(tr '\n' ' ' <<<"${expected[$cmd]}")"
done

if [[ $failures -gt 0 ]]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "completions agree with vxpanel --help (${#commands[@]} commands)"
