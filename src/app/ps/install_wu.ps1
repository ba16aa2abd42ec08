# Downloads and installs one driver update from Windows Update and prints one
# compressed JSON object: {"ok":...,"reboot":...,"error":"..."}.
param(
    [Parameter(Mandatory = $true)][string]$Id
)

$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$WarningPreference = 'SilentlyContinue'
$VerbosePreference = 'SilentlyContinue'
$DebugPreference = 'SilentlyContinue'
$InformationPreference = 'SilentlyContinue'
Set-StrictMode -Off

# With no console attached this setter can throw; the output below does not
# depend on it.
try { [Console]::OutputEncoding = [System.Text.Encoding]::UTF8 } catch { }

# The bytes go straight to the standard output stream: UTF-8 without a
# byte-order mark, regardless of which writer the host set up before the
# console encoding was changed.
function Write-Utf8([string]$text) {
    try {
        $encoding = New-Object -TypeName System.Text.UTF8Encoding -ArgumentList $false
        $bytes = $encoding.GetBytes($text)
        $stream = [Console]::OpenStandardOutput()
        $stream.Write($bytes, 0, $bytes.Length)
        $stream.Flush()
    } catch { }
}

function Get-Message($record, [string]$what) {
    $message = ([string]$record.Exception.Message).Trim()
    if ($message -eq '') {
        $message = '{0} failed (0x{1:X8}).' -f $what, [int]$record.Exception.HResult
    }
    return $message
}

$result = [ordered]@{
    ok     = $false
    reboot = $false
    error  = ''
}

try {
    # The identity goes into the search criteria: nothing but a GUID may get there.
    if ($Id -notmatch '^[0-9a-fA-F-]{36}$') {
        throw 'Invalid update id'
    }
    $session = New-Object -ComObject 'Microsoft.Update.Session'
    $session.ClientApplicationID = 'Velkor Drivers'
    $searcher = $session.CreateUpdateSearcher()
    # 2 = ssWindowsUpdate: Microsoft's service, where the scan found the update.
    $searcher.ServerSelection = 2
    $searcher.Online = $true
    $found = $searcher.Search("UpdateID='" + $Id + "'")
    if ([int]$found.Updates.Count -eq 0) {
        throw 'Update not found on Windows Update'
    }
    $update = $found.Updates.Item(0)
    if (-not $update.EulaAccepted) {
        $update.AcceptEula()
    }
    $collection = New-Object -ComObject 'Microsoft.Update.UpdateColl'
    [void]$collection.Add($update)

    # Result codes: 2 = succeeded, 3 = succeeded with errors.
    $downloader = $session.CreateUpdateDownloader()
    $downloader.Updates = $collection
    $download = $downloader.Download()
    $downloadCode = [int]$download.ResultCode
    if ($downloadCode -ne 2 -and $downloadCode -ne 3) {
        throw ('Download failed (code {0})' -f $downloadCode)
    }

    $installer = $session.CreateUpdateInstaller()
    $installer.Updates = $collection
    $installation = $installer.Install()
    $installCode = [int]$installation.ResultCode
    $result['reboot'] = [bool]$installation.RebootRequired
    if ($installCode -eq 2 -or $installCode -eq 3) {
        $result['ok'] = $true
    } else {
        # An [int] HRESULT formats as its eight-digit two's complement.
        $result['error'] = 'Install failed (code {0}, 0x{1:X8})' -f $installCode, [int]$installation.HResult
    }
} catch {
    $result['ok'] = $false
    $result['reboot'] = $false
    $result['error'] = Get-Message $_ 'Windows Update installation'
}

$json = ''
try {
    $json = [string](ConvertTo-Json -InputObject $result -Compress)
} catch {
    $json = ''
}
if ([string]::IsNullOrEmpty($json)) {
    $json = '{"ok":false,"reboot":false,"error":"The result could not be encoded."}'
}
Write-Utf8 $json
