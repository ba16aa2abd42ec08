# System Restore. Windows creates at most one restore point per
# SystemRestorePointCreationFrequency minutes (1440 when the value is absent) and
# answers a request inside that time with a warning, not an error; the
# scenario's "lastRestorePointMinutesAgo" says when the previous one was made.
# "checkpointError" and "enableRestoreError" are the texts the two commands fail
# with.

$frequencyKey = 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion\SystemRestore'

function Get-CreationFrequency {
    $values = (Read-Registry)[$frequencyKey]
    if ($null -eq $values -or -not $values.ContainsKey('SystemRestorePointCreationFrequency')) { return 1440 }
    return [BitConverter]::ToUInt32([BitConverter]::GetBytes([int]$values['SystemRestorePointCreationFrequency'].value), 0)
}

function Checkpoint-Computer {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true, Position = 0)][string]$Description,
        [Parameter(Position = 1)]
        [ValidateSet('APPLICATION_INSTALL', 'APPLICATION_UNINSTALL', 'DEVICE_DRIVER_INSTALL', 'MODIFY_SETTINGS', 'CANCELLED_OPERATION')]
        [string]$RestorePointType = 'APPLICATION_INSTALL'
    )
    $call = @('Checkpoint-Computer', '-Description', $Description, '-RestorePointType', $RestorePointType)
    $failure = Get-ScenarioValue @('checkpointError')
    if ($null -ne $failure) {
        Write-StandInCall ($call + 'failed')
        return Write-StandInError $PSCmdlet ([string]$failure) 'InvalidOperation'
    }
    $last = Get-ScenarioValue @('lastRestorePointMinutesAgo')
    if ($null -ne $last -and [double]$last -lt (Get-CreationFrequency)) {
        Write-StandInCall ($call + 'throttled')
        Write-Warning ('A new system restore point cannot be created because one has already been created within the past {0} minutes.' -f (Get-CreationFrequency))
        return
    }
    Write-StandInCall ($call + 'created')
}

function Enable-ComputerRestore {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true, Position = 0)][string[]]$Drive)
    Write-StandInCall (@('Enable-ComputerRestore') + $Drive)
    $failure = Get-ScenarioValue @('enableRestoreError')
    if ($null -ne $failure) { Write-StandInError $PSCmdlet ([string]$failure) 'InvalidOperation' }
}
