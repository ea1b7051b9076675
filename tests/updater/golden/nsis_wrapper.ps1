# Kestrelwin NSIS updater wrapper: runs detached once the application has exited.
# Stops the old processes, runs the installer silently, reports a failed installation and starts the new program.
$ErrorActionPreference = 'SilentlyContinue'
$KwWrapperLog = 'C:\Users\O''Brien\AppData\Local\Temp\kw-nsis-wrapper-1700000000123.log'
$KwInstaller = 'C:\Users\O''Brien\AppData\Roaming\com.torva.explorer\updates\Kestrelwin_0.17.0_x64-setup.exe'
$KwInstallerArgs = @('/S', '/D=C:\Program Files\Kestrelwin')
$KwTargetExe = 'C:\Program Files\Kestrelwin\kestrelwin.exe'
$KwReportScript = 'C:\Users\O''Brien\AppData\Local\Temp\kw-nsis-report-1700000000123.ps1'
$KwLaunchScript = 'C:\Users\O''Brien\AppData\Local\Temp\kw-nsis-launch-1700000000123.ps1'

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

Set-Content -LiteralPath $KwWrapperLog -Value 'Kestrelwin NSIS updater wrapper' -Encoding UTF8
Write-KwLog 'Waiting for main process to exit...'
Start-Sleep -Seconds 3
Write-KwLog 'Stopping old Kestrelwin processes...'
Stop-Process -Name 'kestrelwin', 'Kestrelwin', 'torva-explorer', 'torva-backend-x86_64-pc-windows-msvc', 'torva-backend' -Force
Write-KwLog 'Waiting for file handles to release...'
Start-Sleep -Seconds 5
Write-KwLog 'Running NSIS installer (silent)...'
$KwProc = Start-Process -FilePath $KwInstaller -ArgumentList $KwInstallerArgs -Wait -PassThru
$KwCode = if ($KwProc) { $KwProc.ExitCode } else { -1 }
Write-KwLog ('Installer exited with ' + $KwCode)
if ($KwCode -ne 0) {
  Write-KwLog 'Uploading failure report...'
  & $KwReportScript -ErrorCode $KwCode -WrapperLog $KwWrapperLog
  [Console]::WriteLine('[!] Kestrelwin upgrade failed errorlevel=' + $KwCode)
  [Console]::WriteLine('[!] Wrapper log: ' + $KwWrapperLog)
  exit $KwCode
}
Write-KwLog 'Waiting for installer to finish file operations...'
Start-Sleep -Seconds 3
Write-KwLog 'Verifying installation...'
if (-not (Test-Path -LiteralPath $KwTargetExe)) {
  Write-KwLog ('[!] Target exe not found: ' + $KwTargetExe)
} else {
  Write-KwLog ('Installed version: ' + (Get-Item -LiteralPath $KwTargetExe).VersionInfo.FileVersion)
}
Write-KwLog 'Launching new Kestrelwin via kw-launch ps1...'
& $KwLaunchScript -WrapperLog $KwWrapperLog
Remove-KwSelf
exit 0
