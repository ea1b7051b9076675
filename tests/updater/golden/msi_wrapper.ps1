# Kestrelwin MSI updater wrapper: runs detached while the application exits.
# Waits for that process to end, checks the installer's digest again, runs msiexec, reports a failed
# installation and starts the new program.
$ErrorActionPreference = 'SilentlyContinue'
$KwWrapperLog = 'C:\Users\O''Brien\AppData\Local\Temp\kw-msi-wrapper-1700000000123.log'
$KwInstallLog = 'C:\Users\O''Brien\AppData\Local\Temp\kw-msi-install-1700000000123.log'
$KwInstaller = 'C:\Users\O''Brien\AppData\Roaming\com.torva.explorer\updates\Kestrelwin_0.17.0_x64.msi'
$KwInstallerSha256 = '5d41402abc4b2a76b9719d911017c592aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'
$KwAppPid = '7140'
$KwReportScript = 'C:\Users\O''Brien\AppData\Local\Temp\kw-msi-report-1700000000123.ps1'
$KwLaunchScript = 'C:\Users\O''Brien\AppData\Local\Temp\kw-msi-launch-1700000000123.ps1'

function Write-KwLog([string]$Line) {
  Add-Content -LiteralPath $KwWrapperLog -Value $Line -Encoding UTF8
}

function ConvertTo-KwLiteral([string]$Value) {
  return [string][char]39 + ($Value -replace '[\u0027\u2018-\u201B]', '$0$0') + [string][char]39
}

# Waits for the program that handed over, by its process id, to end; no
# other process is touched. False when it still runs after two minutes.
function Wait-KwAppExit {
  $KwApp = Get-Process -Id ([int]$KwAppPid)
  if ($null -eq $KwApp) { return $true }
  return $KwApp.WaitForExit(120000)
}

# The installer opened so that nothing can write it while it runs, when its
# SHA-256 read through that handle is still the verified one; else nothing.
function Open-KwVerifiedInstaller {
  try {
    $KwStream = [IO.File]::Open($KwInstaller, [IO.FileMode]::Open, [IO.FileAccess]::Read, [IO.FileShare]::Read)
  } catch {
    return $null
  }
  $KwHasher = [Security.Cryptography.SHA256]::Create()
  $KwDigest = -join ($KwHasher.ComputeHash($KwStream) | ForEach-Object { $_.ToString('x2') })
  $KwHasher.Dispose()
  if ($KwDigest -ne $KwInstallerSha256) {
    $KwStream.Dispose()
    return $null
  }
  return $KwStream
}

function Remove-KwSelf {
  $KwRemove = 'Start-Sleep -Seconds 1; Remove-Item -LiteralPath ' + (ConvertTo-KwLiteral $PSCommandPath) + ' -Force'
  $KwEncoded = [Convert]::ToBase64String([Text.Encoding]::Unicode.GetBytes($KwRemove))
  Start-Process -FilePath 'powershell.exe' -WindowStyle Hidden -ArgumentList ('-NoProfile -NonInteractive -EncodedCommand ' + $KwEncoded)
}

# msiexec takes one command line; paths are wrapped in double quotes ([char]34) there.
function ConvertTo-KwArg([string]$Value) {
  return [string][char]34 + $Value + [string][char]34
}

Set-Content -LiteralPath $KwWrapperLog -Value 'Kestrelwin MSI updater wrapper' -Encoding UTF8
Write-KwLog 'Waiting for Kestrelwin to exit...'
if (-not (Wait-KwAppExit)) {
  Write-KwLog '[!] Kestrelwin is still running; installation skipped'
  [Console]::WriteLine('[!] Kestrelwin did not exit; installation skipped')
  exit 1
}
Write-KwLog 'Waiting for file handles to release...'
Start-Sleep -Seconds 7
Write-KwLog 'Checking the installer digest...'
$KwHold = Open-KwVerifiedInstaller
if ($null -eq $KwHold) {
  Write-KwLog '[!] Installer missing or changed since its download; installation skipped'
  [Console]::WriteLine('[!] Installer digest mismatch: ' + $KwInstaller)
  exit 1
}
Write-KwLog 'Running msiexec...'
$KwMsiArgs = '/i ' + (ConvertTo-KwArg $KwInstaller) + ' /passive /norestart /L*V ' + (ConvertTo-KwArg $KwInstallLog)
$KwProc = Start-Process -FilePath 'msiexec.exe' -ArgumentList $KwMsiArgs -Wait -PassThru
$KwHold.Dispose()
$KwCode = if ($KwProc) { $KwProc.ExitCode } else { -1 }
Write-KwLog ('Installer exited with ' + $KwCode)
if ($KwCode -ne 0) {
  Write-KwLog 'Uploading failure report...'
  & $KwReportScript -ErrorCode $KwCode -InstallerLog $KwInstallLog -WrapperLog $KwWrapperLog
  [Console]::WriteLine('[!] Kestrelwin upgrade failed errorlevel=' + $KwCode)
  [Console]::WriteLine('[!] Installer log: ' + $KwInstallLog)
  [Console]::WriteLine('[!] Wrapper log: ' + $KwWrapperLog)
  exit $KwCode
}
Start-Sleep -Seconds 2
Write-KwLog 'Launching new Kestrelwin via kw-launch ps1...'
& $KwLaunchScript -WrapperLog $KwWrapperLog
if ($LASTEXITCODE -ne 0) {
  [Console]::WriteLine('[!] Upgrade done but kestrelwin.exe not found rc=' + $LASTEXITCODE)
}
Remove-KwSelf
exit 0
