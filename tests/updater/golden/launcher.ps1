param([string]$WrapperLog = '')
# Kestrelwin post-install launcher: starts the newly installed program and reports when none can be found.
# Exit code 0 when the program runs, 9001 when no candidate could be started.
$ErrorActionPreference = 'SilentlyContinue'
$KwTargetExe = 'C:\Program Files\Kestrelwin\kestrelwin.exe'
$KwReportBase = 'https://platform.example.com'
$KwDeviceId = '3f2b7c1e-9d4a-4c55-a1e2-0b9c8d7e6f5a'
$KwPlatform = 'desktop-windows-x64'
$KwFromVer = '0.16.0'
$KwToVer = '0.17.0'

$KwTried = New-Object System.Collections.Generic.List[string]

# True when the program runs afterwards: started now, or already running.
function Start-KwCandidate([string]$Label, [string]$Path) {
  $KwTried.Add($Label + $Path)
  if ([string]::IsNullOrWhiteSpace($Path)) { return $false }
  if (-not (Test-Path -LiteralPath $Path)) { return $false }
  if (Get-Process -Name 'kestrelwin', 'Kestrelwin') {
    [Console]::WriteLine('Kestrelwin already running, skip launch')
    return $true
  }
  try {
    Start-Process -FilePath $Path -ErrorAction Stop
    [Console]::WriteLine('launched: ' + $Path)
    return $true
  } catch {
    [Console]::WriteLine('start failed for ' + $Path + ': ' + $_.Exception.Message)
    return $false
  }
}

if (Start-KwCandidate 'preferred=' $KwTargetExe) { exit 0 }

$KwUninstallKeys = @(
  'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall',
  'HKLM:\SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall',
  'HKCU:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall'
)
foreach ($KwKey in $KwUninstallKeys) {
  foreach ($KwEntry in @(Get-ChildItem -LiteralPath $KwKey)) {
    $KwProps = Get-ItemProperty -LiteralPath $KwEntry.PSPath
    if (($KwProps.DisplayName -like '*Kestrelwin*') -and $KwProps.InstallLocation) {
      $KwDir = ([string]$KwProps.InstallLocation).TrimEnd([char]92)
      foreach ($KwName in @('kestrelwin.exe', 'torva-explorer.exe')) {
        if (Start-KwCandidate 'reg=' (Join-Path $KwDir $KwName)) { exit 0 }
      }
    }
  }
}

$KwRoots = @()
if ($env:ProgramFiles) { $KwRoots += $env:ProgramFiles }
if (${env:ProgramFiles(x86)}) { $KwRoots += ${env:ProgramFiles(x86)} }
if ($env:LOCALAPPDATA) { $KwRoots += (Join-Path $env:LOCALAPPDATA 'Programs') }
foreach ($KwRoot in $KwRoots) {
  foreach ($KwName in @('Kestrelwin\kestrelwin.exe', 'Kestrelwin\torva-explorer.exe')) {
    if (Start-KwCandidate 'default=' (Join-Path $KwRoot $KwName)) { exit 0 }
  }
}

[Console]::WriteLine('kw-launch: all candidates failed')
try {
  $ErrorActionPreference = 'Stop'
  $KwTail = ''
  try {
    if ($WrapperLog -and (Test-Path -LiteralPath $WrapperLog)) {
      $KwTail = @(Get-Content -LiteralPath $WrapperLog -Tail 80) -join [Environment]::NewLine
    }
  } catch {
    $KwTail = ''
  }
  $KwContext = [ordered]@{
    preferred = $KwTargetExe
    fromVer = $KwFromVer
    toVer = $KwToVer
    wrapperLogTail = $KwTail
  } | ConvertTo-Json -Compress
  $KwBody = [ordered]@{
    deviceId = $KwDeviceId
    appVersion = $KwToVer
    platform = $KwPlatform
    category = 'updater-launcher'
    errorCode = 'wrapper-exe-not-found'
    message = 'Kestrelwin upgraded ' + $KwFromVer + ' -> ' + $KwToVer + ' but post-install launcher could not locate new kestrelwin.exe'
    stack = $KwTried.ToArray()
    contextJson = $KwContext
    occurredAt = [DateTime]::UtcNow.ToString('yyyy-MM-ddTHH:mm:ss.fffZ', [Globalization.CultureInfo]::InvariantCulture)
  } | ConvertTo-Json -Compress
  try {
    Invoke-RestMethod -Uri ($KwReportBase + '/api/v1/client/error-report') -Method Post -ContentType 'application/json; charset=utf-8' -Body ([Text.Encoding]::UTF8.GetBytes($KwBody)) -TimeoutSec 12 | Out-Null
    [Console]::WriteLine('wrapper-exe-not-found reported to server')
  } catch {
    [Console]::WriteLine('wrapper-exe-not-found upload swallowed: ' + $_.Exception.Message)
  }
} catch {
  [Console]::WriteLine('report wrapper-exe-not-found failed: ' + $_.Exception.Message)
}
exit 9001
