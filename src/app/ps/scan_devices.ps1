# Inventory of the installed device drivers and of this computer, printed as a
# single compressed JSON document on standard output. Failures are swallowed
# one query or one item at a time so that an incomplete inventory still
# reaches the application instead of nothing at all; only the driver query
# itself must answer, else "error" says why and the exit code is 1.

$ErrorActionPreference = 'SilentlyContinue'
$ProgressPreference = 'SilentlyContinue'
$WarningPreference = 'SilentlyContinue'
$VerbosePreference = 'SilentlyContinue'
$DebugPreference = 'SilentlyContinue'
$InformationPreference = 'SilentlyContinue'
Set-StrictMode -Off

# With no console attached this setter can throw; the output below does not
# depend on it.
try { [Console]::OutputEncoding = [System.Text.Encoding]::UTF8 } catch { }

# CIM first; the older WMI cmdlets still answer on machines where CIM fails.
# Results are collected before being emitted so a failure half-way through
# never yields duplicates from the fallback. When neither answers, the error
# names both failures.
function Get-InstancesOrThrow([string]$className) {
    $items = @()
    try {
        $items = @(Get-CimInstance -ClassName $className -ErrorAction Stop)
    } catch {
        $cimError = ([string]$_.Exception.Message).Trim()
        try {
            $items = @(Get-WmiObject -Class $className -ErrorAction Stop)
        } catch {
            $wmiError = ([string]$_.Exception.Message).Trim()
            throw ('{0} could not be read. CIM: {1} WMI: {2}' -f $className, $cimError, $wmiError)
        }
    }
    return $items
}

# The instances, or none when neither query answers: for the classes that only
# add detail to an inventory.
function Get-Instances([string]$className) {
    try {
        return (Get-InstancesOrThrow $className)
    } catch {
        return @()
    }
}

# CIM hands driver dates over as [datetime], WMI as DMTF text. Only the
# calendar date matters, so the DMTF digits are read directly rather than
# shifted through a time-zone conversion that could change the day.
function ConvertTo-IsoDate($value) {
    if ($null -eq $value) { return '' }
    $invariant = [System.Globalization.CultureInfo]::InvariantCulture
    try {
        $date = $null
        if ($value -is [datetime]) {
            $date = [datetime]$value
            # Driver dates are midnight UTC; CIM may have moved them into local
            # time, which lands on the previous day west of Greenwich. Undo that
            # only when it evidently happened.
            if ($date.Kind -ne [DateTimeKind]::Utc -and $date.TimeOfDay -ne [TimeSpan]::Zero) {
                $utc = $date.ToUniversalTime()
                if ($utc.TimeOfDay -eq [TimeSpan]::Zero) { $date = $utc }
            }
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

# Signed-driver records lack the compatible IDs, so the full ID list comes
# from the matching PnP entity. Hashtable keys ignore case, as device
# instance IDs do.
$entities = @{}
foreach ($pnp in @(Get-Instances 'Win32_PnPEntity')) {
    try {
        $key = [string]$pnp.PNPDeviceID
        if ($key -ne '' -and -not $entities.ContainsKey($key)) {
            $entities[$key] = $pnp
        }
    } catch { }
}

# Without the drivers there is no inventory: an empty list would read as a
# computer with nothing to update.
$driverError = ''
$drivers = @()
try {
    $drivers = @(Get-InstancesOrThrow 'Win32_PnPSignedDriver')
} catch {
    $driverError = ([string]$_.Exception.Message).Trim()
}

$devices = New-Object -TypeName 'System.Collections.Generic.List[object]'
foreach ($driver in $drivers) {
    try {
        $deviceId = [string]$driver.DeviceID
        $name = [string]$driver.DeviceName
        $version = [string]$driver.DriverVersion
        if ($deviceId -ne '' -and $name -ne '' -and $version -ne '') {
            $hwids = New-Object -TypeName 'System.Collections.Generic.List[string]'
            $owner = $null
            if ($entities.ContainsKey($deviceId)) { $owner = $entities[$deviceId] }
            if ($null -ne $owner) {
                foreach ($id in $owner.HardwareID) {
                    if ($null -ne $id) { $hwids.Add([string]$id) }
                }
                foreach ($id in $owner.CompatibleID) {
                    if ($null -ne $id) { $hwids.Add([string]$id) }
                }
            } else {
                $own = [string]$driver.HardWareID
                if ($own -ne '') { $hwids.Add($own) }
            }
            # A typed array held in a variable is never unrolled, so one or no
            # ID still serialises as a JSON list.
            [string[]]$hwidArray = $hwids.ToArray()
            $device = [ordered]@{
                deviceId     = $deviceId
                name         = $name
                manufacturer = [string]$driver.Manufacturer
                provider     = [string]$driver.DriverProviderName
                cls          = [string]$driver.DeviceClass
                version      = $version
                date         = [string](ConvertTo-IsoDate $driver.DriverDate)
                inf          = [string]$driver.InfName
                hwids        = $hwidArray
            }
            $devices.Add($device)
        }
    } catch { }
}

$computer = [ordered]@{
    name         = [string]$env:COMPUTERNAME
    manufacturer = ''
    model        = ''
    os           = ''
    osVersion    = ''
    user         = ''
}
try {
    $systems = @(Get-Instances 'Win32_ComputerSystem')
    if ($systems.Count -gt 0) {
        $computer['manufacturer'] = [string]$systems[0].Manufacturer
        $computer['model'] = [string]$systems[0].Model
        $computer['user'] = [string]$systems[0].UserName
    }
} catch { }
try {
    $systems = @(Get-Instances 'Win32_OperatingSystem')
    if ($systems.Count -gt 0) {
        $computer['os'] = [string]$systems[0].Caption
        $computer['osVersion'] = [string]$systems[0].Version
    }
} catch { }

[object[]]$deviceArray = $devices.ToArray()
$document = [ordered]@{
    devices  = $deviceArray
    computer = $computer
    error    = $driverError
}

$json = ''
try {
    $json = [string](ConvertTo-Json -InputObject $document -Depth 6 -Compress)
} catch {
    $json = ''
}
if ([string]::IsNullOrEmpty($json)) {
    $json = '{"devices":[],"computer":{"name":"","manufacturer":"","model":"","os":"","osVersion":"","user":""},"error":"The inventory could not be encoded."}'
    $driverError = 'The inventory could not be encoded.'
}
Write-Utf8 $json
if ($driverError -ne '') { exit 1 }
