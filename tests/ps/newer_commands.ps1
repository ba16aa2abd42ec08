# Commands and parameters the carried scripts may not use: each came after
# Windows PowerShell 4.0 (Windows 8.1) or exists only in PowerShell 6 and later.

$commandAliases = @{
    '%' = 'ForEach-Object'; 'foreach' = 'ForEach-Object'; '?' = 'Where-Object'; 'where' = 'Where-Object'
    'gc' = 'Get-Content'; 'cat' = 'Get-Content'; 'type' = 'Get-Content'; 'sc' = 'Set-Content'; 'ac' = 'Add-Content'
    'gci' = 'Get-ChildItem'; 'ls' = 'Get-ChildItem'; 'dir' = 'Get-ChildItem'
    'select' = 'Select-Object'; 'sort' = 'Sort-Object'; 'iwr' = 'Invoke-WebRequest'; 'irm' = 'Invoke-RestMethod'
}

$newerCommands = @{
    'Expand-Archive'        = 'PowerShell 5.0'
    'Compress-Archive'      = 'PowerShell 5.0'
    'New-TemporaryFile'     = 'PowerShell 5.0'
    'New-Guid'              = 'PowerShell 5.0'
    'Get-Clipboard'         = 'PowerShell 5.0'
    'Set-Clipboard'         = 'PowerShell 5.0'
    'Format-Hex'            = 'PowerShell 5.0'
    'ConvertFrom-String'    = 'PowerShell 5.0'
    'Join-String'           = 'PowerShell 6.2'
    'Test-Json'             = 'PowerShell 6.1'
    'Get-Error'             = 'PowerShell 7'
    'Get-Uptime'            = 'PowerShell 6'
    'Remove-Alias'          = 'PowerShell 6'
    'ConvertFrom-Markdown'  = 'PowerShell 6.1'
    'ConvertTo-CliXml'      = 'PowerShell 7.5'
    'ConvertFrom-CliXml'    = 'PowerShell 7.5'
}

$newerParameters = @{
    'ConvertFrom-Json'          = @{ AsHashtable = 'PowerShell 6'; Depth = 'PowerShell 6.2'; NoEnumerate = 'PowerShell 7'; DateKind = 'PowerShell 7.5' }
    'ConvertTo-Json'            = @{ EnumsAsStrings = 'PowerShell 7'; AsArray = 'PowerShell 6.2'; EscapeHandling = 'PowerShell 6.2' }
    'Get-Content'               = @{ AsByteStream = 'PowerShell 6' }
    'Set-Content'               = @{ AsByteStream = 'PowerShell 6'; NoNewline = 'PowerShell 5.0' }
    'Add-Content'               = @{ AsByteStream = 'PowerShell 6'; NoNewline = 'PowerShell 5.0' }
    'Out-File'                  = @{ NoNewline = 'PowerShell 5.0' }
    'ForEach-Object'            = @{ Parallel = 'PowerShell 7'; ThrottleLimit = 'PowerShell 7'; TimeoutSeconds = 'PowerShell 7'; AsJob = 'PowerShell 7'; UseNewRunspace = 'PowerShell 7.1' }
    'Join-Path'                 = @{ AdditionalChildPath = 'PowerShell 6' }
    'Split-Path'                = @{ LeafBase = 'PowerShell 6'; Extension = 'PowerShell 6' }
    'Get-ChildItem'             = @{ Depth = 'PowerShell 5.0'; FollowSymlink = 'PowerShell 6' }
    'Get-AuthenticodeSignature' = @{ LiteralPath = 'after PowerShell 4.0'; Content = 'after PowerShell 4.0'; SourcePathOrExtension = 'after PowerShell 4.0' }
    'Sort-Object'               = @{ Top = 'PowerShell 6'; Bottom = 'PowerShell 6'; Stable = 'PowerShell 6' }
    'Select-Object'             = @{ SkipLast = 'PowerShell 5.0'; SkipIndex = 'PowerShell 6' }
    'Select-String'             = @{ Raw = 'PowerShell 7'; NoEmphasis = 'PowerShell 7' }
    'Start-Process'             = @{ Environment = 'PowerShell 7.4' }
    'Invoke-WebRequest'         = @{ SkipCertificateCheck = 'PowerShell 6'; SslProtocol = 'PowerShell 6'; Authentication = 'PowerShell 6'; SkipHttpErrorCheck = 'PowerShell 7' }
    'Invoke-RestMethod'         = @{ SkipCertificateCheck = 'PowerShell 6'; SslProtocol = 'PowerShell 6'; Authentication = 'PowerShell 6'; SkipHttpErrorCheck = 'PowerShell 7'; StatusCodeVariable = 'PowerShell 7' }
    'Test-Connection'           = @{ TargetName = 'PowerShell 6' }
}
