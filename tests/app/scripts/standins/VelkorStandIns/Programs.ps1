# pnputil, which the scripts start by its path under %SystemRoot%. The call runs
# the fake program there, which records its arguments and prints the test's
# answer; but a Linux process's exit code keeps only its low eight bits, and
# pnputil answers 3010 when a restart is needed, so $LASTEXITCODE then gets the
# whole code the test chose (FAKE_PNPUTIL_EXIT). A function cannot shadow a
# path, so the engine's command lookup hands the call over.

$script:pnputilPath = ''
$script:inPnpUtil = $false

$pnputilStandIn = {
    $script:inPnpUtil = $true
    try {
        & $script:pnputilPath @args
    } finally {
        $script:inPnpUtil = $false
    }
    if ($env:FAKE_PNPUTIL_EXIT) { $global:LASTEXITCODE = [int]$env:FAKE_PNPUTIL_EXIT }
}

$ExecutionContext.InvokeCommand.PreCommandLookupAction = {
    param([string]$name, $lookup)
    if ($script:inPnpUtil -or $name -notmatch '[\\/]System32[\\/]pnputil\.exe$') { return }
    $script:pnputilPath = $name
    $lookup.CommandScriptBlock = $pnputilStandIn
    $lookup.StopSearch = $true
}
