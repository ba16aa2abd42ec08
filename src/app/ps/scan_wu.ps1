# Asks Windows Update which driver updates apply to this computer and prints
# a single compressed JSON document on standard output. Any failure abandons
# the whole search: the application then gets the error text and never an
# incomplete list it might mistake for a complete one.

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

# The agent reports DriverVerDate as a COM DATE, which arrives as [datetime];
# DMTF or yyyyMMdd text is accepted as well rather than trusted blindly.
function ConvertTo-IsoDate($value) {
    if ($null -eq $value) { return '' }
    $invariant = [System.Globalization.CultureInfo]::InvariantCulture
    try {
        $date = $null
        if ($value -is [datetime]) {
            $date = [datetime]$value
        } else {
            $text = ([string]$value).Trim()
            $digits = [regex]::Match($text, '^\d{8}')
            if ($digits.Success) {
                $date = [datetime]::ParseExact($digits.Value, 'yyyyMMdd', $invariant)
            } elseif ($text -ne '') {
                $date = [System.Management.ManagementDateTimeConverter]::ToDateTime($text)
            }
        }
        if ($null -eq $date) { return '' }
        # Invariant culture keeps the Gregorian calendar on every locale.
        return $date.ToString('yyyy-MM-dd', $invariant)
    } catch {
        return ''
    }
}

# Driver update titles usually carry the driver version; the first dotted
# run of three or four numbers is taken.
function Get-TitleVersion([string]$title) {
    $found = [regex]::Match($title, '(\d+\.\d+\.\d+(\.\d+)?)')
    if ($found.Success) { return $found.Groups[1].Value }
    return ''
}

# MaxDownloadSize is a COM DECIMAL and is not always known; an unknown size
# is reported as 0 rather than failing the search.
function Get-SizeMB($value) {
    if ($null -eq $value) { return [double]0 }
    try {
        $size = [double]$value
        return [double]([Math]::Round($size / 1048576.0, 1, [MidpointRounding]::ToEven))
    } catch {
        return [double]0
    }
}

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

$result = [ordered]@{
    updates = @()
    error   = ''
}

try {
    $session = New-Object -ComObject 'Microsoft.Update.Session'
    $session.ClientApplicationID = 'Velkor Drivers'
    $searcher = $session.CreateUpdateSearcher()
    # 2 = ssWindowsUpdate: ask Microsoft's service even when the machine is
    # managed by an update server that may not offer drivers.
    $searcher.ServerSelection = 2
    $searcher.Online = $true
    $searchResult = $searcher.Search("IsInstalled=0 and Type='Driver' and IsHidden=0")
    # A search can end as failed (4) or aborted (5) without throwing; its empty
    # list would otherwise read as "no updates".
    $resultCode = [int]$searchResult.ResultCode
    if ($resultCode -eq 4) {
        throw 'Windows Update search failed (result code 4).'
    }
    if ($resultCode -eq 5) {
        throw 'Windows Update search was aborted (result code 5).'
    }

    $updates = New-Object -TypeName 'System.Collections.Generic.List[object]'
    $collection = $searchResult.Updates
    $count = [int]$collection.Count
    for ($i = 0; $i -lt $count; $i++) {
        $update = $collection.Item($i)
        $title = [string]$update.Title
        $entry = [ordered]@{
            id           = [string]$update.Identity.UpdateID
            title        = $title
            cls          = [string]$update.DriverClass
            hwid         = [string]$update.DriverHardwareID
            manufacturer = [string]$update.DriverManufacturer
            model        = [string]$update.DriverModel
            provider     = [string]$update.DriverProvider
            date         = [string](ConvertTo-IsoDate $update.DriverVerDate)
            version      = [string](Get-TitleVersion $title)
            sizeMB       = [double](Get-SizeMB $update.MaxDownloadSize)
        }
        $updates.Add($entry)
    }
    # Published only once every update has been read.
    [object[]]$updateArray = $updates.ToArray()
    $result['updates'] = $updateArray
} catch {
    $message = ([string]$_.Exception.Message).Trim()
    if ($message -eq '') {
        $message = 'Windows Update search failed (0x{0:X8}).' -f $_.Exception.HResult
    }
    $result['updates'] = @()
    $result['error'] = $message
}

$json = ''
try {
    $json = [string](ConvertTo-Json -InputObject $result -Depth 6 -Compress)
} catch {
    $json = ''
}
if ([string]::IsNullOrEmpty($json)) {
    $json = '{"updates":[],"error":"The search result could not be encoded."}'
}
Write-Utf8 $json
