#compdef {{PROG}}
# zsh completion for {{PROG}}                                  -*- shell-script -*-
#
# Load it into the current shell with
#     source <({{PROG}} completion zsh)
# or save it as _{{PROG}} in a directory of $fpath.
#
# On every completion request the function runs the program as it was typed with
# "{{REQ}}", the words before the cursor and the word being completed. The program
# answers one candidate per line ("word" or "word<TAB>description") and a last line
# ":<directive>"; the directive's bits tell how to treat the candidates.

__{{PROG}}_debug() {
    local file="$BASH_COMP_DEBUG_FILE"
    if [[ -n $file ]]; then
        print -r -- "$*" >>"$file"
    fi
}

_{{PROG}}() {
    emulate -L zsh
    setopt extendedglob

    local prog value out last line word desc
    local -i directive=0
    local -a args candidates described

    __{{PROG}}_debug
    __{{PROG}}_debug "========= starting completion logic =========="
    __{{PROG}}_debug "CURRENT: ${CURRENT}, words[*]: ${words[*]}, PREFIX: ${PREFIX}"

    # The program as typed, the words before the cursor with their quotes removed, and
    # the word being completed up to the cursor (empty after a blank).
    prog=${(Q)words[1]}
    [[ $prog == '~'* ]] && prog=${HOME}${prog#\~}
    args=("${(@Q)words[2,CURRENT-1]}")
    value=${(Q)PREFIX}
    __{{PROG}}_debug "request: ${prog} {{REQ}} ${args[*]} ${value}"

    out=$("$prog" {{REQ}} "${args[@]}" "$value" 2>/dev/null)
    __{{PROG}}_debug "answer: ${out//$'\n'/ | }"

    # The last line is the directive; without one, the default.
    last=${out##*$'\n'}
    if [[ $last =~ '^:[0-9]+$' ]]; then
        directive=${last#:}
        if [[ $out == *$'\n'* ]]; then out=${out%$'\n'*}; else out=; fi
    fi
    for line in "${(@f)out}"; do
        [[ -z $line || $line == "{{ACTIVE_HELP_MARKER}}"* ]] && continue
        candidates+=("$line")
    done
    __{{PROG}}_debug "directive: ${directive}, ${#candidates} candidate(s)"

    if (( directive & {{DIR_ERROR}} )); then
        __{{PROG}}_debug "error directive: offering nothing"
        return 1
    fi

    # A flag value ("--flag=value") is answered for the value alone.
    if [[ $PREFIX == -*=* ]]; then
        compset -P 1 '*='
    fi

    local -a opts
    (( directive & {{DIR_NOSPACE}} )) && opts+=(-S '')

    if (( directive & {{DIR_FILEEXT}} )); then
        local -a exts
        for line in "${candidates[@]}"; do
            exts+=("${line%%$'\t'*}")
        done
        __{{PROG}}_debug "file extensions: ${exts[*]}"
        # A lone "(ext)" at the end of a pattern would read as glob qualifiers.
        if (( ${#exts} == 1 )); then
            _files -g "*.${exts[1]}"
        else
            _files -g "*.(${(j:|:)exts})"
        fi
        return
    fi
    if (( directive & {{DIR_DIRS}} )); then
        local dir=${candidates[1]%%$'\t'*}
        __{{PROG}}_debug "directories in: ${dir}"
        if [[ -n $dir ]]; then
            # _files takes the directory as an absolute path.
            [[ $dir == /* ]] || dir=$PWD/$dir
            _files -W "$dir" -/
        else
            _files -/
        fi
        return
    fi

    if (( ${#candidates} > 0 )); then
        # _describe takes "word:description", with colons in the word escaped.
        for line in "${candidates[@]}"; do
            word=${line%%$'\t'*}
            desc=
            [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
            word=${word//:/\\:}
            if [[ -n $desc ]]; then
                described+=("${word}:${desc}")
            else
                described+=("${word}")
            fi
        done
        local -a sorting=(-J)
        (( directive & {{DIR_KEEPORDER}} )) && sorting=(-V)
        if _describe $sorting 'completions' described "${opts[@]}"; then
            return 0
        fi
        __{{PROG}}_debug "no candidate matched"
    fi

    if (( ! (directive & {{DIR_NOFILE}}) )); then
        __{{PROG}}_debug "completing file names"
        _files
        return
    fi
    return 1
}

# Autoloaded from $fpath the file's body is the function itself: run it. Sourced, it
# registers the function for the command.
if [[ ${funcstack[1]} == _{{PROG}} ]]; then
    _{{PROG}} "$@"
else
    compdef _{{PROG}} {{PROG}}
fi
