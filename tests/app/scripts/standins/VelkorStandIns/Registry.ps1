# The registry as the scripts use it, through the provider cmdlets on HKLM: paths.
# Its content is the JSON file VELKOR_STANDIN_REGISTRY, read and written on every
# call so that the test sees what a run left behind:
#     { "HKLM:\\SOFTWARE\\Key": { "Value": { "type": "DWord", "value": 1 } } }
# Key and value names ignore letter case, as the registry's do. The scenario's
# "registryErrors" maps a command name to the error text every call of it fails
# with (a denied write, say). Other paths go to the real cmdlets.

function Test-RegistryPath([string]$path) { return $path -match '^(HKLM|HKCU|HKCR|HKU|HKCC):|^Registry::' }

function Get-KeyName([string]$path) {
    $name = $path -replace '/', '\' -replace '^Registry::HKEY_LOCAL_MACHINE', 'HKLM:'
    return $name.TrimEnd('\')
}

# The registry as nested case-insensitive tables.
function Read-Registry {
    $keys = @{}
    $file = $env:VELKOR_STANDIN_REGISTRY
    if (-not $file -or -not (Microsoft.PowerShell.Management\Test-Path -LiteralPath $file)) { return $keys }
    $document = [System.IO.File]::ReadAllText($file) | ConvertFrom-Json
    foreach ($key in $document.PSObject.Properties) {
        $values = @{}
        foreach ($value in $key.Value.PSObject.Properties) {
            $values[$value.Name] = @{ type = [string]$value.Value.type; value = $value.Value.value }
        }
        $keys[(Get-KeyName $key.Name)] = $values
    }
    return $keys
}

function Save-Registry($keys) {
    $json = ConvertTo-Json -InputObject $keys -Depth 5
    [System.IO.File]::WriteAllText($env:VELKOR_STANDIN_REGISTRY, $json, [System.Text.UTF8Encoding]::new($false))
}

function Test-InjectedError($cmdlet, [string]$command) {
    $failure = Get-ScenarioValue @('registryErrors', $command)
    if ($null -eq $failure) { return $false }
    Write-StandInError $cmdlet ([string]$failure) 'PermissionDenied'
    return $true
}

# A value as Windows PowerShell reads it back.
function ConvertFrom-RegistryValue($entry) {
    switch ($entry.type) {
        'DWord' { return [int]$entry.value }
        'QWord' { return [long]$entry.value }
        'MultiString' { return , [string[]]@($entry.value) }
        default { return [string]$entry.value }
    }
}

function Test-Path {
    [CmdletBinding(DefaultParameterSetName = 'Path')]
    param(
        [Parameter(ParameterSetName = 'Path', Mandatory = $true, Position = 0)][string[]]$Path,
        [Parameter(ParameterSetName = 'LiteralPath', Mandatory = $true)][Alias('PSPath', 'LP')][string[]]$LiteralPath,
        [Microsoft.PowerShell.Commands.TestPathType]$PathType = 'Any',
        [switch]$IsValid
    )
    $paths = @(@($Path) + @($LiteralPath) | Where-Object { $null -ne $_ })
    if (-not (Test-RegistryPath $paths[0])) { return Microsoft.PowerShell.Management\Test-Path @PSBoundParameters }
    Write-StandInCall @('Test-Path', $paths[0])
    # Keys are containers: never a leaf.
    return ($PathType -ne 'Leaf') -and (Read-Registry).ContainsKey((Get-KeyName $paths[0]))
}

function New-Item {
    [CmdletBinding()]
    param(
        [Parameter(Position = 0)][string[]]$Path,
        [string]$Name,
        [Alias('Type')][string]$ItemType,
        [Parameter(ValueFromPipeline = $true)][object]$Value,
        [switch]$Force
    )
    if (-not (Test-RegistryPath $Path[0])) { return Microsoft.PowerShell.Management\New-Item @PSBoundParameters }
    Write-StandInCall @('New-Item', $Path[0])
    if (Test-InjectedError $PSCmdlet 'New-Item') { return }
    $keys = Read-Registry
    $key = Get-KeyName $Path[0]
    # -Force makes the missing parents too; an existing key is opened again.
    $parent = $key.Substring(0, [Math]::Max(0, $key.LastIndexOf('\')))
    if (-not $Force -and $parent -notmatch ':$' -and -not $keys.ContainsKey($parent)) {
        return Write-StandInError $PSCmdlet "Cannot find path '$parent' because it does not exist." 'ObjectNotFound'
    }
    if (-not $keys.ContainsKey($key)) { $keys[$key] = @{} }
    Save-Registry $keys
    return [pscustomobject]@{ PSPath = $key }
}

function Get-ItemProperty {
    [CmdletBinding(DefaultParameterSetName = 'Path')]
    param(
        [Parameter(ParameterSetName = 'Path', Mandatory = $true, Position = 0)][string[]]$Path,
        [Parameter(ParameterSetName = 'LiteralPath', Mandatory = $true)][Alias('PSPath')][string[]]$LiteralPath,
        [Parameter(Position = 1)][string[]]$Name
    )
    $paths = @(@($Path) + @($LiteralPath) | Where-Object { $null -ne $_ })
    if (-not (Test-RegistryPath $paths[0])) { return Microsoft.PowerShell.Management\Get-ItemProperty @PSBoundParameters }
    Write-StandInCall (@('Get-ItemProperty', $paths[0]) + @($Name))
    if (Test-InjectedError $PSCmdlet 'Get-ItemProperty') { return }
    $values = (Read-Registry)[(Get-KeyName $paths[0])]
    if ($null -eq $values) {
        return Write-StandInError $PSCmdlet "Cannot find path '$($paths[0])' because it does not exist." 'ObjectNotFound'
    }
    $wanted = if ($Name) { $Name } else { @($values.Keys) }
    $item = [ordered]@{}
    foreach ($valueName in $wanted) {
        if (-not $values.ContainsKey($valueName)) {
            return Write-StandInError $PSCmdlet "Property $valueName does not exist at path $($paths[0])." 'InvalidArgument'
        }
        $item[$valueName] = ConvertFrom-RegistryValue $values[$valueName]
    }
    return [pscustomobject]$item
}

function New-ItemProperty {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true, Position = 0)][string[]]$Path,
        [Parameter(Mandatory = $true, Position = 1)][string]$Name,
        [Alias('Type')][string]$PropertyType = 'String',
        [Parameter(Position = 2)][object]$Value,
        [switch]$Force
    )
    if (-not (Test-RegistryPath $Path[0])) { return Microsoft.PowerShell.Management\New-ItemProperty @PSBoundParameters }
    Write-StandInCall @('New-ItemProperty', $Path[0], $Name, $PropertyType, $Value)
    if (Test-InjectedError $PSCmdlet 'New-ItemProperty') { return }
    $keys = Read-Registry
    $values = $keys[(Get-KeyName $Path[0])]
    if ($null -eq $values) {
        return Write-StandInError $PSCmdlet "Cannot find path '$($Path[0])' because it does not exist." 'ObjectNotFound'
    }
    if ($values.ContainsKey($Name) -and -not $Force) {
        return Write-StandInError $PSCmdlet 'The property already exists.' 'ResourceExists'
    }
    # A DWORD takes what fits in 32 bits, as the registry provider converts it.
    $stored = switch ($PropertyType) {
        'DWord' { [int]$Value }
        'QWord' { [long]$Value }
        'MultiString' { , [string[]]@($Value) }
        default { [string]$Value }
    }
    $values[$Name] = @{ type = $PropertyType; value = $stored }
    Save-Registry $keys
    return [pscustomobject]@{ $Name = $stored }
}

function Remove-ItemProperty {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory = $true, Position = 0)][string[]]$Path,
        [Parameter(Mandatory = $true, Position = 1)][string[]]$Name,
        [switch]$Force
    )
    if (-not (Test-RegistryPath $Path[0])) { return Microsoft.PowerShell.Management\Remove-ItemProperty @PSBoundParameters }
    Write-StandInCall (@('Remove-ItemProperty', $Path[0]) + @($Name))
    if (Test-InjectedError $PSCmdlet 'Remove-ItemProperty') { return }
    $keys = Read-Registry
    $values = $keys[(Get-KeyName $Path[0])]
    foreach ($valueName in $Name) {
        if ($null -eq $values -or -not $values.ContainsKey($valueName)) {
            Write-StandInError $PSCmdlet "Property $valueName does not exist at path $($Path[0])." 'InvalidArgument'
            continue
        }
        $values.Remove($valueName)
    }
    Save-Registry $keys
}
