# Drives zsh's completion system for one command line, as a user pressing TAB would.
#
# Usage: zsh -f completion_zsh_harness.zsh SCRIPT OUTFILE LINE
#
# An interactive zsh runs inside zpty with compinit loaded and SCRIPT sourced; LINE is
# typed and followed by a TAB. Every call of compadd is recorded in OUTFILE: each match
# that zsh accepted as "MATCH:<word>", and each display string given with -d as
# "DISPLAY:<text>". "END" closes the record once the completion widget has finished.
# Exit status: 0 when the record was closed, 1 on a time-out.
zmodload zsh/zpty || exit 2
local script=$1 outfile=$2 line=$3
: >| $outfile

zpty -b z "zsh -f -i"
zpty -w z "PS1='' RPS1=''; unsetopt zle_bracketed_paste 2>/dev/null"
zpty -w z "autoload -Uz compinit && compinit -u -D"
zpty -w z "source ${(q)script}"
zpty -w z "zstyle ':completion:*' verbose true"
zpty -w z "__out=${(q)outfile}"
zpty -w z 'compadd() {
  local -a __hits; local __i __d=
  builtin compadd -A __hits "$@"
  for ((__i = 1; __i < $#; __i++)); do [[ ${@[__i]} == -d ]] && __d=${@[__i+1]}; done
  for __i in "${__hits[@]}"; do print -r -- "MATCH:$__i" >>$__out; done
  if [[ -n $__d ]]; then for __i in "${(@P)__d}"; do print -r -- "DISPLAY:$__i" >>$__out; done; fi
  builtin compadd "$@"
}'
zpty -w z 'comppostfuncs=(__harness_done); __harness_done() { print -r -- END >>$__out; }'
zpty -w -n z "$line"$'\t'

local i
for i in {1..200}; do
  if grep -qx END $outfile 2>/dev/null; then
    zpty -d z
    exit 0
  fi
  sleep 0.05
done
zpty -d z
exit 1
