# Kestrelwin MSI updater wrapper: runs detached once the application has exited.
# Stops the old processes, runs msiexec, reports a failed installation and starts the new program.
$ErrorActionPreference = 'SilentlyContinue'
$KwWrapperLog = 'C:\Users\O''Brien\AppData\Local\Temp\kw-msi-wrapper-1700000000123.log'
$KwInstallLog = 'C:\Users\O''Brien\AppData\Local\Temp\kw-msi-install-1700000000123.log'
$KwInstaller = 'C:\Users\O''Brien\AppData\Roaming\com.torva.explorer\updates\Kestrelwin_0.17.0_x64.msi'
$KwReportScript = 'C:\Users\O''Brien\AppData\Local\Temp\kw-msi-report-1700000000123.ps1'
$KwLaunchScript = 'C:\Users\O''Brien\AppData\Local\Temp\kw-msi-launch-1700000000123.ps1'

function Write-KwLog([string]$Line) {
  Add-Content -LiteralPath $KwWrapperLog -Value $Line -Encoding UTF8
}

function ConvertTo-KwLiteral([string]$Value) {
  return [string][char]39 + ($Value -replace '[\u0027\u2018-\u201B]', '$0$0') + [string][char]39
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
Write-KwLog 'Stopping old Kestrelwin processes...'
Stop-Process -Name 'kestrelwin', 'Kestrelwin', 'torva-explorer', 'torva-backend-x86_64-pc-windows-msvc', 'torva-backend' -Force
Write-KwLog 'Waiting for file handles to release...'
Start-Sleep -Seconds 7
Write-KwLog 'Running msiexec...'
$KwMsiArgs = '/i ' + (ConvertTo-KwArg $KwInstaller) + ' /passive /norestart /L*V ' + (ConvertTo-KwArg $KwInstallLog)
$KwProc = Start-Process -FilePath 'msiexec.exe' -ArgumentList $KwMsiArgs -Wait -PassThru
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
