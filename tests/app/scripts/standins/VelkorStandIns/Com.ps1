# New-Object -ComObject: the Windows Update agent's objects and WScript.Shell.
# Anything else New-Object is asked for goes to the real cmdlet. Every member the
# scripts call or set is recorded as "Interface.Member" with its arguments.
#
# The scenario's "wu" object: "updates" (IUpdate's properties: Title, UpdateID,
# DriverClass, DriverHardwareID, DriverManufacturer, DriverModel, DriverProvider,
# DriverVerDate, MaxDownloadSize, EulaAccepted), "searchResultCode",
# "downloadResultCode", "installResultCode", "installHResult", "rebootRequired",
# and "searchError", "downloadError", "installError": {"message", "hresult"} for a
# call that throws as a failing COM call does.

function New-Object {
    [CmdletBinding(DefaultParameterSetName = 'Net')]
    param(
        [Parameter(ParameterSetName = 'Net', Mandatory = $true, Position = 0)][string]$TypeName,
        [Parameter(ParameterSetName = 'Net', Position = 1)][Alias('Args')][object[]]$ArgumentList,
        [Parameter(ParameterSetName = 'Com', Mandatory = $true, Position = 0)][string]$ComObject,
        [Parameter(ParameterSetName = 'Com')][switch]$Strict,
        [System.Collections.IDictionary]$Property
    )
    if ($PSCmdlet.ParameterSetName -eq 'Net') { return Microsoft.PowerShell.Utility\New-Object @PSBoundParameters }
    Write-StandInCall @('New-Object', '-ComObject', $ComObject)
    switch ($ComObject) {
        'Microsoft.Update.Session' { return New-UpdateSession }
        'Microsoft.Update.UpdateColl' { return New-UpdateCollection 'IUpdateCollection' @() }
        'WScript.Shell' { return New-WshShell }
    }
    $message = "Retrieving the COM class factory for component with CLSID {00000000-0000-0000-0000-000000000000} failed due to the following error: 80040154 Class not registered (Exception from HRESULT: 0x80040154 (REGDB_E_CLASSNOTREG))."
    Write-StandInError $PSCmdlet $message 'ResourceUnavailable'
}

# A member that records each assignment; reads give the last value.
function Add-RecordedProperty($object, [string]$interface, [string]$name, $initial) {
    $object | Add-Member -MemberType NoteProperty -Name "_$name" -Value $initial
    # Bound to this module, where the recording functions live.
    $module = $ExecutionContext.SessionState.Module
    $get = $module.NewBoundScriptBlock([scriptblock]::Create("`$this._$name"))
    $set = $module.NewBoundScriptBlock([scriptblock]::Create(
            "param(`$value) Write-StandInCall @('$interface.$name', (Format-Recorded `$value)); `$this._$name = `$value"))
    $object | Add-Member -MemberType ScriptProperty -Name $name -Value $get -SecondValue $set
}

# An update collection is recorded by its updates' IDs.
function Format-Recorded($value) {
    if ($null -ne $value -and $null -ne $value.PSObject.Properties['Items']) {
        return (@($value.Items | ForEach-Object { $_.Identity.UpdateID }) -join ',')
    }
    return [string]$value
}

function Add-Method($object, [string]$name, [scriptblock]$body) {
    $object | Add-Member -MemberType ScriptMethod -Name $name -Value $body
}

# Throws as a failing COM call does, when the scenario says this one fails.
function Assert-Succeeds([string]$which) {
    $failure = Get-ScenarioValue @('wu', $which)
    if ($null -eq $failure) { return }
    $hresult = if ($null -ne $failure.PSObject.Properties['hresult']) { [int]$failure.hresult } else { -2145124329 }
    throw [System.Runtime.InteropServices.COMException]::new([string]$failure.message, $hresult)
}

function Get-WuNumber([string]$name, $default) {
    $value = Get-ScenarioValue @('wu', $name)
    if ($null -eq $value) { return $default }
    return $value
}

function New-UpdateCollection([string]$interface, [object[]]$updates) {
    $items = [System.Collections.Generic.List[object]]::new()
    foreach ($update in $updates) { $items.Add($update) }
    $collection = [pscustomobject]@{ Items = $items }
    $collection | Add-Member -MemberType ScriptProperty -Name Count -Value { $this.Items.Count }
    Add-Method $collection 'Item' { param($index) return $this.Items[[int]$index] }
    Add-Method $collection 'Add' {
        param($update)
        Write-StandInCall @('IUpdateCollection.Add', $update.Identity.UpdateID)
        $this.Items.Add($update)
        return $this.Items.Count - 1
    }
    return $collection
}

function New-Update($entry) {
    $date = $entry.DriverVerDate
    if ($null -ne $date -and $date -isnot [datetime]) {
        $date = [datetime]::Parse([string]$date, [cultureinfo]::InvariantCulture)
    }
    $size = $entry.MaxDownloadSize
    if ($null -ne $size) { $size = [decimal]$size }
    $update = [pscustomobject]@{
        Title              = [string]$entry.Title
        Identity           = [pscustomobject]@{ UpdateID = [string]$entry.UpdateID; RevisionNumber = 1 }
        DriverClass        = [string]$entry.DriverClass
        DriverHardwareID   = [string]$entry.DriverHardwareID
        DriverManufacturer = [string]$entry.DriverManufacturer
        DriverModel        = [string]$entry.DriverModel
        DriverProvider     = [string]$entry.DriverProvider
        DriverVerDate      = $date
        MaxDownloadSize    = $size
        EulaAccepted       = [bool]$entry.EulaAccepted
    }
    Add-Method $update 'AcceptEula' {
        Write-StandInCall @('IUpdate.AcceptEula', $this.Identity.UpdateID)
        $this.EulaAccepted = $true
    }
    return $update
}

function New-UpdateSession {
    $session = [pscustomobject]@{}
    Add-RecordedProperty $session 'IUpdateSession' 'ClientApplicationID' ''
    Add-Method $session 'CreateUpdateSearcher' {
        Write-StandInCall @('IUpdateSession.CreateUpdateSearcher')
        $searcher = [pscustomobject]@{}
        Add-RecordedProperty $searcher 'IUpdateSearcher' 'ServerSelection' 0
        Add-RecordedProperty $searcher 'IUpdateSearcher' 'Online' $true
        Add-Method $searcher 'Search' {
            param($criteria)
            Write-StandInCall @('IUpdateSearcher.Search', $criteria)
            Assert-Succeeds 'searchError'
            $entries = Get-ScenarioValue @('wu', 'updates')
            $updates = @(@($entries) | Where-Object { $null -ne $_ } | ForEach-Object { New-Update $_ })
            return [pscustomobject]@{
                ResultCode = [int](Get-WuNumber 'searchResultCode' 2)
                Updates    = (New-UpdateCollection 'IUpdateCollection' $updates)
            }
        }
        return $searcher
    }
    Add-Method $session 'CreateUpdateDownloader' {
        Write-StandInCall @('IUpdateSession.CreateUpdateDownloader')
        $downloader = [pscustomobject]@{}
        Add-RecordedProperty $downloader 'IUpdateDownloader' 'Updates' $null
        Add-Method $downloader 'Download' {
            Write-StandInCall @('IUpdateDownloader.Download')
            Assert-Succeeds 'downloadError'
            return [pscustomobject]@{ ResultCode = [int](Get-WuNumber 'downloadResultCode' 2); HResult = 0 }
        }
        return $downloader
    }
    Add-Method $session 'CreateUpdateInstaller' {
        Write-StandInCall @('IUpdateSession.CreateUpdateInstaller')
        $installer = [pscustomobject]@{}
        Add-RecordedProperty $installer 'IUpdateInstaller' 'Updates' $null
        Add-Method $installer 'Install' {
            Write-StandInCall @('IUpdateInstaller.Install')
            Assert-Succeeds 'installError'
            return [pscustomobject]@{
                ResultCode     = [int](Get-WuNumber 'installResultCode' 2)
                HResult        = [int](Get-WuNumber 'installHResult' 0)
                RebootRequired = [bool](Get-WuNumber 'rebootRequired' $false)
            }
        }
        return $installer
    }
    return $session
}

# WScript.Shell's shortcuts: Save() records every property the script set.
function New-WshShell {
    $shell = [pscustomobject]@{}
    Add-Method $shell 'CreateShortcut' {
        param($path)
        Write-StandInCall @('IWshShell.CreateShortcut', $path)
        $shortcut = [pscustomobject]@{
            FullName = [string]$path; TargetPath = ''; WorkingDirectory = ''; IconLocation = ''; Description = ''
        }
        Add-Method $shortcut 'Save' {
            Write-StandInCall @('IWshShortcut.Save', $this.FullName, $this.TargetPath, $this.WorkingDirectory,
                $this.IconLocation, $this.Description)
        }
        return $shortcut
    }
    return $shell
}
