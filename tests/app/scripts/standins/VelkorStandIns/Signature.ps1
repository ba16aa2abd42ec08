# Get-AuthenticodeSignature with the parameters Windows PowerShell 4.0 already
# has (-FilePath; -LiteralPath came later). The scenario's "signature" is the
# status every file has (Valid when absent).

function Get-AuthenticodeSignature {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true, Position = 0)][string[]]$FilePath)
    foreach ($file in $FilePath) {
        Write-StandInCall @('Get-AuthenticodeSignature', '-FilePath', $file)
        $status = Get-ScenarioValue @('signature')
        if ($null -eq $status) { $status = 'Valid' }
        [pscustomobject]@{
            Path   = $file
            Status = [System.Management.Automation.SignatureStatus]$status
        }
    }
}
