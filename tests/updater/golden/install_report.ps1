param([int]$ErrorCode = 0, [string]$InstallerLog = '', [string]$WrapperLog = '')
# Kestrelwin install report: uploads a failed installation's exit code and log tails.
$ErrorActionPreference = 'SilentlyContinue'
$KwReportBase = 'https://platform.example.com'
$KwDeviceId = '3f2b7c1e-9d4a-4c55-a1e2-0b9c8d7e6f5a'
$KwPlatform = 'desktop-windows-x64'
$KwFromVer = '0.16.0'
$KwToVer = '0.17.0'

# The last `Limit` bytes of a log as text; empty when it cannot be read.
function Read-KwTail([string]$Path, [int]$Limit) {
  try {
    if (-not $Path -or -not (Test-Path -LiteralPath $Path)) { return '' }
    $KwBytes = [IO.File]::ReadAllBytes($Path)
    if ($KwBytes.Length -le $Limit) { return [IO.File]::ReadAllText($Path) }
    return [Text.Encoding]::UTF8.GetString($KwBytes, $KwBytes.Length - $Limit, $Limit)
  } catch {
    return ''
  }
}

$KwBody = [ordered]@{
  deviceId = $KwDeviceId
  platform = $KwPlatform
  fromVer = $KwFromVer
  toVer = $KwToVer
  result = 'failed'
  errorMsg = 'MSI install failed errorlevel=' + $ErrorCode
  errorCode = $ErrorCode
  installerLog = (Read-KwTail $InstallerLog 102400)
  wrapperLog = (Read-KwTail $WrapperLog 20480)
  appVersion = $KwFromVer
} | ConvertTo-Json -Compress
try {
  Invoke-RestMethod -Uri ($KwReportBase + '/api/v1/version/install-report') -Method Post -ContentType 'application/json; charset=utf-8' -Body ([Text.Encoding]::UTF8.GetBytes($KwBody)) -TimeoutSec 15 -ErrorAction Stop | Out-Null
  [Console]::WriteLine('install-report uploaded errorCode=' + $ErrorCode)
} catch {
  [Console]::WriteLine('install-report upload swallowed: ' + $_.Exception.Message)
}
