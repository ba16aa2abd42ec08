# Get-AuthenticodeSignature with the parameters Windows PowerShell 4.0 already
# has (-FilePath; -LiteralPath came later). What every file answers comes from the
# scenario: "signature" (the status; Valid when absent), "signer" ({"subject",
# "thumbprint"}: the signing certificate; none when absent) and "isOSBinary".
# "signatures" overrides any of them for one file, by its name without folder
# ({"e1d.cat": {"status": ..., "subject": ..., "thumbprint": ..., "isOSBinary": ...}}),
# since an extracted package's folder has a new name every time.

function Get-SignatureAnswer([string]$file, [string]$member, [string]$whole) {
    $own = Get-ScenarioValue @('signatures', [System.IO.Path]::GetFileName($file))
    if ($null -ne $own -and $null -ne $own.PSObject.Properties[$member]) { return $own.$member }
    if ($whole -eq '') { return $null }
    return Get-ScenarioValue @($whole)
}

function Get-StandInCertificate([string]$file) {
    $subject = Get-SignatureAnswer $file 'subject' ''
    $thumbprint = Get-SignatureAnswer $file 'thumbprint' ''
    $signer = Get-ScenarioValue @('signer')
    if ($null -eq $subject -and $null -ne $signer) { $subject = $signer.subject }
    if ($null -eq $thumbprint -and $null -ne $signer) { $thumbprint = $signer.thumbprint }
    if ($null -eq $subject -and $null -eq $thumbprint) { return $null }
    return [pscustomobject]@{ Subject = [string]$subject; Thumbprint = [string]$thumbprint }
}

function Get-AuthenticodeSignature {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true, Position = 0)][string[]]$FilePath)
    foreach ($file in $FilePath) {
        Write-StandInCall @('Get-AuthenticodeSignature', '-FilePath', $file)
        $status = Get-SignatureAnswer $file 'status' 'signature'
        if ($null -eq $status) { $status = 'Valid' }
        [pscustomobject]@{
            Path              = $file
            Status            = [System.Management.Automation.SignatureStatus]$status
            SignerCertificate = Get-StandInCertificate $file
            IsOSBinary        = [bool](Get-SignatureAnswer $file 'isOSBinary' 'isOSBinary')
        }
    }
}
