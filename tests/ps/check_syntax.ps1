# Refuses what Windows PowerShell 5.1 (and 4.0, Windows 8.1's) cannot run in the
# given script files, read with the engine's own parser: syntax newer than 5.1,
# commands and parameters newer than 4.0. Prints one compressed JSON line per
# file, {"file": ..., "problems": ["line N: ...", ...]}, and exits 1 when any
# file has a problem.
param([Parameter(Mandatory = $true, ValueFromRemainingArguments = $true)][string[]]$Files)

$ErrorActionPreference = 'Stop'
Set-StrictMode -Version 3.0
. (Join-Path $PSScriptRoot 'newer_commands.ps1')

function Find-Ast($ast, [scriptblock]$predicate) { return @($ast.FindAll($predicate, $true)) }

function Format-Problem($extent, [string]$what) { return ('line {0}: {1}' -f $extent.StartLineNumber, $what) }

# Syntax trees only PowerShell 6 and later build.
function Get-SyntaxProblems($ast, $tokens) {
    $language = [System.Management.Automation.Language.TokenKind]
    $checks = @(
        @{ what = 'ternary operator ?: (PowerShell 7)'; test = { param($a) $a.GetType().Name -eq 'TernaryExpressionAst' } },
        @{ what = 'pipeline chain && or || (PowerShell 7)'; test = { param($a) $a.GetType().Name -eq 'PipelineChainAst' } },
        @{ what = 'null-coalescing ?? (PowerShell 7)'; test = {
                param($a) $a -is [System.Management.Automation.Language.BinaryExpressionAst] -and $a.Operator -eq $language::QuestionQuestion } },
        @{ what = 'null-coalescing assignment ??= (PowerShell 7)'; test = {
                param($a) $a -is [System.Management.Automation.Language.AssignmentStatementAst] -and $a.Operator -eq $language::QuestionQuestionEquals } },
        @{ what = 'null-conditional member access ?. (PowerShell 7)'; test = {
                param($a) $a -is [System.Management.Automation.Language.MemberExpressionAst] -and $a.NullConditional } },
        @{ what = 'null-conditional index ?[] (PowerShell 7)'; test = {
                param($a) $a -is [System.Management.Automation.Language.IndexExpressionAst] -and $a.NullConditional } },
        @{ what = 'clean block (PowerShell 7.3)'; test = {
                param($a) $a -is [System.Management.Automation.Language.ScriptBlockAst] -and $null -ne $a.CleanBlock } },
        @{ what = 'background operator & (PowerShell 6)'; test = {
                param($a) $a -is [System.Management.Automation.Language.PipelineAst] -and $a.Background } },
        @{ what = 'class or enum definition (PowerShell 5.0)'; test = {
                param($a) $a -is [System.Management.Automation.Language.TypeDefinitionAst] } },
        @{ what = 'using statement (PowerShell 5.0)'; test = {
                param($a) $a -is [System.Management.Automation.Language.UsingStatementAst] } },
        @{ what = '::new() (PowerShell 5.0)'; test = {
                param($a) $a -is [System.Management.Automation.Language.InvokeMemberExpressionAst] -and $a.Static -and
                [string]$a.Member.Extent.Text -eq 'new' } },
        @{ what = 'automatic variable of PowerShell 6 and later'; test = {
                param($a) $a -is [System.Management.Automation.Language.VariableExpressionAst] -and
                @('IsWindows', 'IsLinux', 'IsMacOS', 'IsCoreCLR', 'PSStyle') -contains $a.VariablePath.UserPath } }
    )
    foreach ($check in $checks) {
        foreach ($found in (Find-Ast $ast $check.test)) { Format-Problem $found.Extent $check.what }
    }
    # 5.1 reads `u as a plain "u": the text would change, not fail.
    foreach ($token in $tokens) {
        if ($token.Kind -eq $language::StringExpandable -or $token.Kind -eq $language::HereStringExpandable) {
            if ($token.Text -match '`u\{') { Format-Problem $token.Extent 'escape `u{} (PowerShell 6)' }
        }
    }
}

function Get-CommandProblems($ast) {
    $commands = Find-Ast $ast { param($a) $a -is [System.Management.Automation.Language.CommandAst] }
    foreach ($command in $commands) {
        $name = $command.GetCommandName()
        if ($null -eq $name) { continue }
        if ($commandAliases.ContainsKey($name)) { $name = $commandAliases[$name] }
        if ($newerCommands.ContainsKey($name)) {
            Format-Problem $command.Extent ('{0} ({1})' -f $name, $newerCommands[$name])
        }
        if (-not $newerParameters.ContainsKey($name)) { continue }
        $parameters = @($command.CommandElements | Where-Object { $_ -is [System.Management.Automation.Language.CommandParameterAst] })
        foreach ($parameter in $parameters) {
            foreach ($newer in $newerParameters[$name].GetEnumerator()) {
                # A parameter may be written as any unique start of its name.
                if ($parameter.ParameterName.Length -ge 2 -and $newer.Key.StartsWith($parameter.ParameterName, [StringComparison]::OrdinalIgnoreCase)) {
                    Format-Problem $parameter.Extent ('{0} -{1} ({2})' -f $name, $newer.Key, $newer.Value)
                }
            }
        }
    }
}

$failed = $false
foreach ($file in $Files) {
    $tokens = $null
    $errors = $null
    $ast = [System.Management.Automation.Language.Parser]::ParseFile($file, [ref]$tokens, [ref]$errors)
    $problems = @()
    foreach ($parseError in $errors) { $problems += Format-Problem $parseError.Extent ('parse error: ' + $parseError.Message) }
    $problems += @(Get-SyntaxProblems $ast $tokens)
    $problems += @(Get-CommandProblems $ast)
    if ($problems.Count -gt 0) { $failed = $true }
    $verdict = [ordered]@{ file = $file; problems = [string[]]$problems }
    [Console]::Out.WriteLine((ConvertTo-Json -InputObject $verdict -Compress))
}
if ($failed) { exit 1 }
exit 0
