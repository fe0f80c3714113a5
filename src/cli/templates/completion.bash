# bash completion for {{PROG}}                                 -*- shell-script -*-
#
# Load it into the current shell with
#     source <({{PROG}} completion bash)
# It works with bash 4 or later, with or without the bash-completion package.
#
# On every completion request the script runs the program as it was typed with
# "{{REQ}}", the words before the cursor and the word being completed. The program
# answers one candidate per line ("word" or "word<TAB>description") and a last line
# ":<directive>"; the directive's bits tell how to treat the candidates.

__{{PROG}}_debug() {
    if [[ -n ${BASH_COMP_DEBUG_FILE-} ]]; then
        printf '%s\n' "$*" >>"$BASH_COMP_DEBUG_FILE"
    fi
}

# Sets words, cword and cur for the command line up to the cursor. Bash splits words
# at the characters of COMP_WORDBREAKS; "--flag=value" and "a:b" are joined again.
__{{PROG}}_get_words() {
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
        return
    fi
    local line=${COMP_LINE:0:COMP_POINT} rest word i spaced
    words=()
    cword=0
    for ((i = 0; i <= COMP_CWORD && i < ${#COMP_WORDS[@]}; i++)); do
        word=${COMP_WORDS[i]}
        rest=${line#"${line%%[![:blank:]]*}"}
        spaced=$((${#rest} != ${#line}))
        line=$rest
        # The word under the cursor counts only up to the cursor.
        ((i == COMP_CWORD)) && word=${line:0:${#word}}
        if ((i > 0 && !spaced)) && [[ $word == [=:]* || ${words[cword]} == *[=:] ]]; then
            words[cword]+=$word
        else
            ((i > 0)) && cword=$((cword + 1))
            words[cword]=$word
        fi
        line=${line:${#word}}
    done
    # After a blank the word being completed is empty.
    if ((COMP_CWORD >= ${#COMP_WORDS[@]})); then
        cword=$((cword + 1))
        words[cword]=
    fi
    cur=${words[cword]}
}

# Prints a word as the program receives it: quotes and backslashes removed, a leading
# ~ expanded. A word that could run something when evaluated is printed as typed; an
# unbalanced opening quote is dropped.
__{{PROG}}_dequote() {
    local word=$1 out
    if [[ $word != *[\$\`\(\)\;\&\|\<\>\{\}\*\?\[\#]* && $word != *$'\n'* ]] &&
        out=$(eval "printf '%s' $word" 2>/dev/null); then
        printf '%s' "$out"
        return
    fi
    [[ $word == [\"\']* ]] && word=${word:1}
    printf '%s' "$word"
}

# Sets the shell's completion options; silent when not called by the completion
# machinery.
__{{PROG}}_compopt() {
    compopt "$@" 2>/dev/null
}

# Adds to COMPREPLY the file names that complete $value, those with one of the given
# extensions (and directories) when extensions are given.
__{{PROG}}_files() {
    local value=$1 f ext
    shift
    __{{PROG}}_compopt -o filenames
    while IFS= read -r f; do
        [[ -n $f ]] || continue
        if (($# == 0)) || [[ -d $f ]]; then
            __{{PROG}}_reply "$f"
            continue
        fi
        for ext in "$@"; do
            if [[ $f == *."$ext" ]]; then
                __{{PROG}}_reply "$f"
                break
            fi
        done
    done < <(compgen -f -- "$value")
}

# Adds to COMPREPLY the directories that complete $value, inside $2 when given.
__{{PROG}}_dirs() {
    local value=$1 dir=${2-} d
    __{{PROG}}_compopt -o filenames
    while IFS= read -r d; do
        [[ -n $d ]] && __{{PROG}}_reply "$d"
    done < <(if [[ -n $dir ]]; then cd -- "$dir" 2>/dev/null && compgen -d -- "$value"; else compgen -d -- "$value"; fi)
}

# Adds one completion to COMPREPLY. The candidate completes $value; readline replaces
# only the text after the last word-break character of the current word, so the part
# before it is taken off.
__{{PROG}}_reply() {
    local full=${comp_flag_prefix}$1
    COMPREPLY+=("${full:${#comp_strip}}")
}

# Offers the candidates (word<TAB>description) that begin with $value. Descriptions
# are shown beside the words when more than one candidate is listed.
__{{PROG}}_offer() {
    local value=$1 cand word desc
    shift
    local -a names=() descs=()
    local longest=0 has_desc=0
    for cand in "$@"; do
        word=${cand%%$'\t'*}
        desc=
        [[ $cand == *$'\t'* ]] && desc=${cand#*$'\t'}
        [[ $word == "$value"* ]] || continue
        names+=("$word")
        descs+=("$desc")
        [[ -n $desc ]] && has_desc=1
        ((${#word} > longest)) && longest=${#word}
    done
    local n=${#names[@]} i
    if ((n == 1 || !has_desc)) || [[ ${COMP_TYPE-} == 37 || ${COMP_TYPE-} == 42 ]]; then
        for ((i = 0; i < n; i++)); do __{{PROG}}_reply "${names[i]}"; done
        return
    fi
    local width=${COLUMNS:-80} entry
    for ((i = 0; i < n; i++)); do
        entry=$(printf '%-*s' "$longest" "${names[i]}")
        [[ -n ${descs[i]} ]] && entry+="  (${descs[i]})"
        if ((${#entry} > width - 1)); then
            entry="${entry:0:width-4}...)"
        fi
        __{{PROG}}_reply "$entry"
    done
}

__start_{{PROG}}() {
    local cur words cword
    COMPREPLY=()
    __{{PROG}}_get_words
    __{{PROG}}_debug
    __{{PROG}}_debug "========= starting completion logic =========="
    __{{PROG}}_debug "cur is ${cur}, words[*] is ${words[*]}, #words[@] is ${#words[@]}, cword is $cword"

    local prog i
    prog=$(__{{PROG}}_dequote "${words[0]}")
    local -a args=()
    for ((i = 1; i < cword; i++)); do
        args+=("$(__{{PROG}}_dequote "${words[i]}")")
    done
    local value
    value=$(__{{PROG}}_dequote "$cur")
    args+=("$value")
    __{{PROG}}_debug "request: ${prog} {{REQ}} ${args[*]}"

    local out
    out=$("$prog" {{REQ}} "${args[@]}" 2>/dev/null)
    __{{PROG}}_debug "answer: ${out//$'\n'/ | }"

    # The last line is the directive; without one, the default.
    local directive=0 last=${out##*$'\n'}
    if [[ $last =~ ^:([0-9]+)$ ]]; then
        directive=${BASH_REMATCH[1]}
        if [[ $out == *$'\n'* ]]; then out=${out%$'\n'*}; else out=; fi
    fi
    local -a candidates=()
    local line
    while IFS= read -r line; do
        [[ -z $line || $line == "{{ACTIVE_HELP_MARKER}}"* ]] && continue
        candidates+=("$line")
    done <<<"$out"
    __{{PROG}}_debug "directive: ${directive}, ${#candidates[@]} candidate(s)"

    if ((directive & {{DIR_ERROR}})); then
        __{{PROG}}_debug "error directive: offering nothing"
        __{{PROG}}_compopt +o default
        return
    fi
    ((directive & {{DIR_NOSPACE}})) && __{{PROG}}_compopt -o nospace
    ((directive & {{DIR_KEEPORDER}})) && __{{PROG}}_compopt -o nosort
    ((directive & {{DIR_NOFILE}})) && __{{PROG}}_compopt +o default

    # A flag value ("--flag=value") is answered for the value alone.
    local comp_flag_prefix= comp_strip=
    if [[ $value == -*=* ]]; then
        comp_flag_prefix=${value%%=*}=
        value=${value#*=}
    fi
    # Readline replaces what follows the last word-break character ("=" or ":").
    local full=${comp_flag_prefix}$value breaks=
    [[ $COMP_WORDBREAKS == *=* ]] && breaks+="="
    [[ $COMP_WORDBREAKS == *:* ]] && breaks+=":"
    if [[ -n $breaks && $full == *["$breaks"]* ]]; then
        comp_strip=${full%"${full##*["$breaks"]}"}
    fi

    if ((directive & {{DIR_FILEEXT}})); then
        local -a exts=()
        for line in "${candidates[@]}"; do exts+=("${line%%$'\t'*}"); done
        __{{PROG}}_debug "file extensions: ${exts[*]}"
        __{{PROG}}_files "$value" "${exts[@]}"
    elif ((directive & {{DIR_DIRS}})); then
        __{{PROG}}_debug "directories in: ${candidates[0]%%$'\t'*}"
        __{{PROG}}_dirs "$value" "${candidates[0]%%$'\t'*}"
    elif ((${#candidates[@]} > 0)); then
        __{{PROG}}_offer "$value" "${candidates[@]}"
    elif ! ((directive & {{DIR_NOFILE}})); then
        __{{PROG}}_debug "no candidates: completing file names"
        __{{PROG}}_files "$value"
    fi
    __{{PROG}}_debug "COMPREPLY: ${COMPREPLY[*]}"
}

complete -o default -F __start_{{PROG}} {{PROG}}

# ex: ts=4 sw=4 et filetype=sh
