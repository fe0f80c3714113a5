# powershell completion for {{PROG}}                           -*- shell-script -*-
#
# Load it into the current shell with
#     {{PROG}} completion powershell | Out-String | Invoke-Expression
# It answers for "{{PROG}}", "{{PROG}}.exe" and ".\{{PROG}}.exe" alike.
#
# On every completion request the script runs the program as it was typed with
# "{{REQ}}", the words before the cursor and the word being completed. The program
# answers one candidate per line ("word" or "word<TAB>description") and a last line
# ":<directive>"; the directive's bits tell how to treat the candidates.

function __{{FUNC}}_debug {
    if ($env:BASH_COMP_DEBUG_FILE) {
        "$args" | Out-File -Append -FilePath "$env:BASH_COMP_DEBUG_FILE"
    }
}

# Quotes a completion for the command line when it holds characters that PowerShell
# would read specially.
function __{{FUNC}}_quote([string]$Text) {
    if ($Text -match '[\s`"''$@#,;(){}|&<>]') {
        return "'" + $Text.Replace("'", "''") + "'"
    }
    return $Text
}

[scriptblock]${__{{FUNC}}CompleterBlock} = {
    param(
        $WordToComplete,
        $CommandAst,
        $CursorPosition
    )

    __{{FUNC}}_debug ""
    __{{FUNC}}_debug "========= starting completion logic =========="
    __{{FUNC}}_debug "WordToComplete: $WordToComplete Command: $CommandAst CursorPosition: $CursorPosition"

    # The words before the cursor, as PowerShell passes them to a program. The word
    # being completed ends at the cursor; after a blank it is empty.
    $Words = @()
    $Value = ''
    foreach ($Element in $CommandAst.CommandElements) {
        $Extent = $Element.Extent
        if ($Extent.StartOffset -ge $CursorPosition) {
            break
        }
        if ($Extent.EndOffset -ge $CursorPosition) {
            $Value = $Extent.Text.Substring(0, $CursorPosition - $Extent.StartOffset)
            break
        }
        if ($Element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $Words += $Element.Value
        } else {
            $Words += $Extent.Text
        }
    }
    if ($Value -match '^[''"]') {
        $Value = $Value.Substring(1)
    }
    $Program = $Words[0]
    $Arguments = @()
    if ($Words.Count -gt 1) {
        $Arguments = $Words[1..($Words.Count - 1)]
    }
    $Arguments += $Value

    # Before 7.3, and in its legacy mode after, PowerShell drops empty arguments on
    # the way to a program.
    $Version = $PSVersionTable.PSVersion
    if ($Version.Major -lt 7 -or ($Version.Major -eq 7 -and $Version.Minor -lt 3) -or
        $PSNativeCommandArgumentPassing -eq 'Legacy') {
        $Arguments = @($Arguments | ForEach-Object { if ($_ -eq '') { '""' } else { $_ } })
    }
    __{{FUNC}}_debug "request: $Program {{REQ}} $Arguments"

    # The program answers in UTF-8. A host without a console keeps its encoding.
    $SavedActiveHelp = $env:{{ACTIVE_HELP_VAR}}
    $SavedEncoding = $null
    try {
        $SavedEncoding = [Console]::OutputEncoding
        [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
    } catch {
        __{{FUNC}}_debug "output encoding left as it was"
    }
    $env:{{ACTIVE_HELP_VAR}} = 0
    try {
        $Out = @(& $Program {{REQ}} @Arguments 2>$null)
    } catch {
        $Out = @()
    } finally {
        $env:{{ACTIVE_HELP_VAR}} = $SavedActiveHelp
        if ($null -ne $SavedEncoding) {
            try { [Console]::OutputEncoding = $SavedEncoding } catch { }
        }
    }
    __{{FUNC}}_debug "answer: $($Out -join ' | ')"

    # The last line is the directive; without one, the default.
    $Directive = 0
    if ($Out.Count -gt 0 -and $Out[-1] -match '^:([0-9]+)$') {
        $Directive = [int]$Matches[1]
        if ($Out.Count -gt 1) {
            $Out = $Out[0..($Out.Count - 2)]
        } else {
            $Out = @()
        }
    }
    $Candidates = @($Out | Where-Object { $_ -ne '' -and -not $_.StartsWith('{{ACTIVE_HELP_MARKER}}') })
    __{{FUNC}}_debug "directive: $Directive, $($Candidates.Count) candidate(s)"

    if (($Directive -band {{DIR_ERROR}}) -ne 0) {
        __{{FUNC}}_debug "error directive: offering nothing"
        return
    }

    # A flag value ("--flag=value") is answered for the value alone.
    $Prefix = ''
    if ($Value -like '-*=*') {
        $Prefix = $Value.Substring(0, $Value.IndexOf('=') + 1)
        $Value = $Value.Substring($Value.IndexOf('=') + 1)
    }

    if (($Directive -band {{DIR_FILEEXT}}) -ne 0) {
        $Patterns = @($Candidates | ForEach-Object { '*.' + ($_ -split "`t", 2)[0] })
        __{{FUNC}}_debug "file extensions: $Patterns"
        Get-ChildItem -Path "$Value*" -ErrorAction SilentlyContinue |
            Where-Object {
                $Item = $_
                $Item.PSIsContainer -or @($Patterns | Where-Object { $Item.Name -like $_ }).Count -gt 0
            } |
            ForEach-Object {
                $Name = $Prefix + $_.Name
                [System.Management.Automation.CompletionResult]::new((__{{FUNC}}_quote $Name), $_.Name, 'ProviderItem', $_.Name)
            }
        return
    }
    if (($Directive -band {{DIR_DIRS}}) -ne 0) {
        $Dir = ''
        if ($Candidates.Count -gt 0) {
            $Dir = ($Candidates[0] -split "`t", 2)[0]
        }
        __{{FUNC}}_debug "directories in: $Dir"
        $Base = if ($Dir) { Join-Path $Dir "$Value*" } else { "$Value*" }
        Get-ChildItem -Path $Base -Directory -ErrorAction SilentlyContinue | ForEach-Object {
            $Name = $Prefix + $_.Name
            [System.Management.Automation.CompletionResult]::new((__{{FUNC}}_quote $Name), $_.Name, 'ProviderContainer', $_.Name)
        }
        return
    }

    $Results = @()
    foreach ($Candidate in $Candidates) {
        $Parts = $Candidate -split "`t", 2
        $Name = $Parts[0]
        $Description = if ($Parts.Count -gt 1 -and $Parts[1]) { $Parts[1] } else { $Name }
        if (-not $Name.StartsWith($Value)) {
            continue
        }
        $Results += [pscustomobject]@{ Name = $Name; Description = $Description }
    }

    if ($Results.Count -eq 0) {
        if (($Directive -band {{DIR_NOFILE}}) -ne 0) {
            # A result that leaves the word as it is keeps PowerShell from offering
            # file names.
            __{{FUNC}}_debug "no candidates and no file completion"
            $Same = if ($WordToComplete) { "$WordToComplete" } else { ' ' }
            return [System.Management.Automation.CompletionResult]::new($Same, $Same, 'ParameterValue', $Same)
        }
        # Returning nothing lets PowerShell complete file names.
        __{{FUNC}}_debug "no candidates: file names"
        return
    }

    if (($Directive -band {{DIR_KEEPORDER}}) -eq 0) {
        $Results = @($Results | Sort-Object -Property Name)
    }
    # A lone completion is followed by a blank unless the program asked for none.
    $Space = ' '
    if ((($Directive -band {{DIR_NOSPACE}}) -ne 0) -or $Results.Count -gt 1) {
        $Space = ''
    }
    foreach ($Result in $Results) {
        $Text = (__{{FUNC}}_quote ($Prefix + $Result.Name)) + $Space
        $Type = if ($Result.Name.StartsWith('-')) { 'ParameterName' } else { 'ParameterValue' }
        [System.Management.Automation.CompletionResult]::new($Text, $Result.Name, $Type, $Result.Description)
    }
}

# A program is called by its name, with its extension, or by its path from the current
# folder (PowerShell runs nothing from there without ".\"): each form is registered.
Register-ArgumentCompleter -Native -CommandName '{{PROG}}', '{{PROG}}.exe', '.\{{PROG}}', '.\{{PROG}}.exe', './{{PROG}}', './{{PROG}}.exe' -ScriptBlock ${__{{FUNC}}CompleterBlock}
