# Installs one package of the support server's catalogue: a vendor installer
# (Type "exe", any letter case) or a zipped folder of INF drivers, and prints one
# compressed JSON object: {"ok":...,"reboot":...,"error":"...","log":"..."}.
# The installer's arguments arrive as UTF-8 text in base64: given as they are,
# "-s" or "-Verbose" would be read by the -File binder as parameter names.
param(
    [Parameter(Mandatory = $true)][string]$Path,
    [Parameter(Mandatory = $true)][AllowEmptyString()][string]$Type,
    [AllowEmptyString()][string]$ArgumentsBase64 = ''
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

# Exit codes of a vendor installer: 1641 = restart started, 3010 = restart needed.
function Install-Installer([string]$file, [string]$arguments) {
    # The installer runs as SYSTEM and Windows checks no signature on it (pnputil
    # does for INF packages): only a validly signed file is started.
    # -FilePath: PowerShell 4.0 has no -LiteralPath here.
    $signature = Get-AuthenticodeSignature -FilePath $file
    if ($signature.Status -ne [System.Management.Automation.SignatureStatus]::Valid) {
        throw ('Installer signature is not valid ({0})' -f $signature.Status)
    }
    # Started as a program whatever its file name says: a package stored with a
    # ".zip" name would otherwise open as an archive through its association.
    $start = New-Object -TypeName System.Diagnostics.ProcessStartInfo
    $start.FileName = $file
    $start.Arguments = $arguments
    $start.UseShellExecute = $false
    $start.CreateNoWindow = $true
    $start.WindowStyle = [System.Diagnostics.ProcessWindowStyle]::Hidden
    $process = [System.Diagnostics.Process]::Start($start)
    $process.WaitForExit()
    $code = [int]$process.ExitCode
    return [ordered]@{
        code   = $code
        ok     = ($code -eq 0 -or $code -eq 1641 -or $code -eq 3010)
        reboot = ($code -eq 1641 -or $code -eq 3010)
        log    = ''
    }
}

# pnputil learnt /add-driver in Windows 10 version 1607 (build 14393); older
# builds (Windows 8.1, early Windows 10) have only -i -a, one INF file a call.
$addDriverBuild = 14393

# The build number Windows itself records; the runtime's own figure is the
# fallback, since an older .NET may report a compatibility version instead.
function Get-WindowsBuild {
    try {
        $key = 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion'
        $item = Get-ItemProperty -Path $key -Name CurrentBuildNumber -ErrorAction Stop
        return [int]$item.CurrentBuildNumber
    } catch {
        return [int][Environment]::OSVersion.Version.Build
    }
}

# One run of pnputil: its exit code and its output as one text.
function Invoke-PnpUtil([string]$pnputil, [string[]]$arguments) {
    # With 'Stop', Windows PowerShell turns the first line a native program writes
    # to standard error into a terminating error (this scope only).
    $ErrorActionPreference = 'Continue'
    $output = & $pnputil @arguments 2>&1
    $code = [int]$LASTEXITCODE
    return [ordered]@{
        code = $code
        log  = (@($output) | ForEach-Object { [string]$_ }) -join "`r`n"
    }
}

# The older form, INF file by INF file in a steady order; the first failure
# ends the installation with its code, and a restart needed by any is kept.
function Install-EachInf([string]$pnputil, [string]$folder) {
    $infs = @(Get-ChildItem -LiteralPath $folder -Recurse -Filter '*.inf' |
            Where-Object { -not $_.PSIsContainer } | Sort-Object -Property FullName)
    if ($infs.Count -eq 0) {
        throw 'The driver package holds no INF file.'
    }
    $code = 0
    $logs = @()
    foreach ($inf in $infs) {
        $run = Invoke-PnpUtil $pnputil @('-i', '-a', $inf.FullName)
        if ($run['log'] -ne '') { $logs += $run['log'] }
        if ($run['code'] -ne 0 -and $run['code'] -ne 3010) {
            $code = $run['code']
            break
        }
        if ($run['code'] -eq 3010) { $code = 3010 }
    }
    return [ordered]@{ code = $code; log = ($logs -join "`r`n") }
}

# Exit codes of pnputil: 3010 = restart needed; its output may say so too.
function Install-DriverFolder([string]$archive) {
    $pnputil = Join-Path -Path $env:SystemRoot -ChildPath 'System32\pnputil.exe'
    # Checked first: under 'Continue', a missing program would leave an older
    # exit code in $LASTEXITCODE and read as success.
    if (-not (Test-Path -LiteralPath $pnputil -PathType Leaf)) {
        throw ('pnputil not found: ' + $pnputil)
    }
    $folder = Join-Path -Path $env:ProgramData -ChildPath ('VelkorDrivers\pkgs\x_' + [guid]::NewGuid().ToString('N'))
    try {
        # ZipFile rather than Expand-Archive, which PowerShell 4 (Windows 8.1)
        # lacks; the folder is new, so nothing needs overwriting.
        Add-Type -AssemblyName System.IO.Compression.FileSystem
        [System.IO.Compression.ZipFile]::ExtractToDirectory($archive, $folder)
        if ((Get-WindowsBuild) -ge $addDriverBuild) {
            $run = Invoke-PnpUtil $pnputil @('/add-driver', (Join-Path -Path $folder -ChildPath '*.inf'), '/subdirs', '/install')
        } else {
            $run = Install-EachInf $pnputil $folder
        }
    } finally {
        Remove-Item -LiteralPath $folder -Recurse -Force -ErrorAction SilentlyContinue
    }
    $code = [int]$run['code']
    $log = [string]$run['log']
    return [ordered]@{
        code   = $code
        ok     = ($code -eq 0 -or $code -eq 3010)
        reboot = ($code -eq 3010 -or $log -match 'reboot|restart')
        log    = $log
    }
}

$result = [ordered]@{
    ok     = $false
    reboot = $false
    error  = ''
    log    = ''
}

try {
    if ($Type -eq 'exe') {
        $arguments = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String($ArgumentsBase64))
        $outcome = Install-Installer $Path $arguments
    } else {
        $outcome = Install-DriverFolder $Path
    }
    $log = [string]$outcome['log']
    if ($log.Length -gt 1500) {
        $log = $log.Substring($log.Length - 1500)
    }
    $result['ok'] = [bool]$outcome['ok']
    $result['reboot'] = [bool]$outcome['reboot']
    if (-not $result['ok']) {
        $result['error'] = 'Installer exit code {0}' -f $outcome['code']
    }
    $result['log'] = $log
} catch {
    $result = [ordered]@{
        ok     = $false
        reboot = $false
        error  = (Get-Message $_ 'Package installation')
    }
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
