# fish completion for {{PROG}}                                 -*- shell-script -*-
#
# Load it into the current shell with
#     {{PROG}} completion fish | source
#
# On every completion request the script runs the program as it was typed with
# "{{REQ}}", the words before the cursor and the word being completed. The program
# answers one candidate per line ("word" or "word<TAB>description") and a last line
# ":<directive>"; the directive's bits tell how to treat the candidates.

function __{{FUNC}}_debug
    set -l file "$BASH_COMP_DEBUG_FILE"
    if test -n "$file"
        echo "$argv" >>$file
    end
end

# Prints the completions for the command line up to the cursor.
function __{{FUNC}}_complete
    __{{FUNC}}_debug
    __{{FUNC}}_debug "========= starting completion logic =========="

    # The program as typed, the words before the cursor (fish has removed their
    # quotes) and the word being completed (empty after a blank).
    set -l tokens (commandline -opc)
    set -l token (commandline -ct)
    set -l value (string unescape -- $token)
    or set value $token
    test (count $value) -eq 0; and set value ""
    set -l prog (string replace -r -- '^~' $HOME $tokens[1])
    __{{FUNC}}_debug "request: $prog {{REQ}} $tokens[2..-1] $value"

    # Command substitution splits the answer at line feeds.
    set -l lines ({{ACTIVE_HELP_VAR}}=0 $prog {{REQ}} $tokens[2..-1] "$value" 2>/dev/null)
    __{{FUNC}}_debug "answer: "(string join ' | ' -- $lines)

    # The last line is the directive; without one, the default.
    set -l directive 0
    if test (count $lines) -gt 0; and string match -qr -- '^:[0-9]+$' $lines[-1]
        set directive (string sub -s 2 -- $lines[-1])
        set -e lines[-1]
    end
    set -l candidates
    for line in $lines
        if test -n "$line"; and not string match -q -- '{{ACTIVE_HELP_MARKER}}*' $line
            set -a candidates $line
        end
    end
    __{{FUNC}}_debug "directive: $directive, "(count $candidates)" candidate(s)"

    if test (math "bitand($directive, {{DIR_ERROR}})") -ne 0
        __{{FUNC}}_debug "error directive: offering nothing"
        return
    end

    # A flag value ("--flag=value") is answered for the value alone; fish matches the
    # whole token, so the flag goes back in front.
    set -l prefix ""
    if string match -q -- '-*=*' $value
        set prefix (string replace -r -- '=.*' '=' $value)
        set value (string replace -r -- '^[^=]*=' '' $value)
    end

    if test (math "bitand($directive, {{DIR_FILEEXT}})") -ne 0
        set -l exts
        for c in $candidates
            set -a exts .(string split -m 1 -f 1 \t -- $c)
        end
        __{{FUNC}}_debug "file extensions: $exts"
        # Files with one of the extensions, and directories to descend into.
        for c in (__fish_complete_path $value)
            set -l name (string split -m 1 -f 1 \t -- $c)
            set -l keep (string match -- '*/' $name)
            for ext in $exts
                string match -q -- "*$ext" $name; and set keep $name
            end
            test -n "$keep"; and printf '%s%s\n' $prefix $name
        end
        return
    end
    if test (math "bitand($directive, {{DIR_DIRS}})") -ne 0
        set -l dir ""
        test (count $candidates) -gt 0; and set dir (string split -m 1 -f 1 \t -- $candidates[1])
        __{{FUNC}}_debug "directories in: $dir"
        # Completed under the directory, offered relative to it.
        test -n "$dir"; and set dir (string trim -r -c / -- $dir)/
        for c in (__fish_complete_path $dir$value)
            set -l name (string split -m 1 -f 1 \t -- $c)
            if string match -q -- '*/' $name
                printf '%s%s\n' $prefix (string sub -s (math (string length -- "$dir") + 1) -- $name)
            end
        end
        return
    end

    if test (count $candidates) -eq 0
        if test (math "bitand($directive, {{DIR_NOFILE}})") -eq 0
            __{{FUNC}}_debug "no candidates: completing file names"
            for c in (__fish_complete_path $value)
                printf '%s%s\n' $prefix $c
            end
        end
        return
    end

    for c in $candidates
        printf '%s%s\n' $prefix $c
    end
    # fish adds a blank after a lone completion; a second one that extends it keeps
    # the blank away.
    if test (math "bitand($directive, {{DIR_NOSPACE}})") -ne 0; and test (count $candidates) -eq 1
        printf '%s%s.\n' $prefix (string split -m 1 -f 1 \t -- $candidates[1])
    end
end

# Candidates come only from the program; file names only when it says so.
complete -c {{PROG}} -e
complete -c {{PROG}} -f -a '(__{{FUNC}}_complete)'
