/*
 * Builds PowerShell source as strings; nothing is run or written to disk here. Each builder fills
 * one Script: a fixed header, then outside values as quoted literals, then template text that
 * reads them by variable name, so the names in values and templates must agree. A wrapper also
 * takes a launch step and an optional report step, whose bodies rely on variables the wrapper has
 * set earlier, such as $KwCode and the log paths. The scripts call one another in turn: a wrapper
 * runs the report script and the launcher with the parameters those declare.
 */
#include "commands/updater/scripts.h"

#include <cassert>

namespace kw::commands::handover {

namespace {

// Shared by both wrappers: the log writer, the wait for the program's own
// exit, the installer opened and checked, and the hidden PowerShell that
// removes the wrapper once it has run. The path of the running script is
// quoted by PowerShell itself, with the same doubling rule as ours.
constexpr std::string_view kWrapperFunctions = R"(function Write-KwLog([string]$Line) {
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

)";

// Builds one script: values first, then template text; lines end in CR LF.
class Script {
 public:
  // Templates use plain "\n" and each line leaves here with CR LF. A last line without "\n" is
  // ended too, and a trailing "\n" adds no blank line, so "a\nb" and "a\nb\n" give the same
  // output. Blank lines get no indent.
  void text(std::string_view t, std::string_view indent = "") {
    size_t start = 0;
    while (start < t.size()) {
      size_t end = t.find('\n', start);
      std::string_view line = t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!line.empty()) out_ += indent;
      out_ += line;
      out_ += "\r\n";
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  // Writes a name at most once, because two parts of a script may bring the same value: the NSIS
  // wrapper and fallback_launch_step both carry KwTargetExe. The first assignment stands.
  void value(const ScriptValue& v) {
    for (const auto& seen : assigned_) {
      if (seen.name == v.name) {
        assert(seen.value == v.value);
        return;
      }
    }
    assigned_.push_back(v);
    // Bypasses text(), so a line break inside a value is kept as it is; a single-quoted literal
    // may span lines.
    out_ += "$" + v.name + " = " + single_quoted(v.value) + "\r\n";
  }

  // Quotes each item by itself: the items a and b become @('a', 'b'). The name is not entered in
  // assigned_, so a repeated call would write a second assignment.
  void list_value(std::string_view name, const std::vector<std::string>& items) {
    out_ += "$" + std::string(name) + " = @(";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ", ";
      out_ += single_quoted(items[i]);
    }
    out_ += ")\r\n";
  }

  void values(const std::vector<ScriptValue>& vs) {
    for (const auto& v : vs) value(v);
  }

  // Moves the buffer out, hence callable on an rvalue only, as the last use of the Script. The
  // byte-order mark is added here so that it stands before everything else.
  std::string finish() && { return "\xEF\xBB\xBF" + std::move(out_); }

 private:
  std::string out_;
  std::vector<ScriptValue> assigned_;
};

// The steps' values, then the shared functions.
void wrapper_prelude(Script& s, const std::optional<ScriptStep>& report, const ScriptStep& launch) {
  // A script runs from top to bottom, so the values must precede the functions and bodies that
  // read them.
  if (report) s.values(report->values);
  s.values(launch.values);
  s.text("\n");
  s.text(kWrapperFunctions);
}

// The wait for the program's own exit (nothing else is stopped), the grace
// for its files, and the installer opened and checked right before it runs.
void wait_and_hold_installer(Script& s, std::string_view wait_line, int grace_seconds) {
  // Logged before a wait that can last two minutes. Both builders have started the log file with
  // Set-Content by then.
  s.text(wait_line);
  // Leaves before the installer is touched, so the program's files are not replaced while it runs.
  // This exit and the one after the digest check bypass the report step, which stands in
  // installer_outcome.
  s.text(
      "if (-not (Wait-KwAppExit)) {\n"
      "  Write-KwLog '[!] Kestrelwin is still running; installation skipped'\n"
      "  [Console]::WriteLine('[!] Kestrelwin did not exit; installation skipped')\n"
      "  exit 1\n"
      "}\n"
      "Write-KwLog 'Waiting for file handles to release...'\n");
  s.text("Start-Sleep -Seconds " + std::to_string(grace_seconds) + "\n");
  // $KwHold stays open through the installer's run. FileShare Read lets others read the file but
  // not write, rename or delete it, so the bytes that were hashed are the bytes that run. Checking
  // after the grace leaves no pause between hash and start.
  s.text(
      "Write-KwLog 'Checking the installer digest...'\n"
      "$KwHold = Open-KwVerifiedInstaller\n"
      "if ($null -eq $KwHold) {\n"
      "  Write-KwLog '[!] Installer missing or changed since its download; installation skipped'\n"
      "  [Console]::WriteLine('[!] Installer digest mismatch: ' + $KwInstaller)\n"
      "  exit 1\n"
      "}\n");
}

// The values every wrapper starts with.
void wrapper_values(Script& s, const HandOverTarget& target) {
  // The functions in kWrapperFunctions read these exact names. The process id is quoted like the
  // other values, and Wait-KwAppExit turns it back into a number with [int].
  s.value({"KwInstaller", target.installer});
  s.value({"KwInstallerSha256", target.installer_sha256});
  s.value({"KwAppPid", std::to_string(target.app_pid)});
}

// After the installer ran: its exit code logged, and on failure the report
// step, the notices and the end of the script with that code.
void installer_outcome(Script& s, const std::optional<ScriptStep>& report, std::string_view failure_notices) {
  // Needs $KwHold from wait_and_hold_installer and $KwProc from the builder's Start-Process. If
  // the start failed, $KwProc is null and the code becomes -1, so an installer that never ran also
  // takes the failure branch. $KwCode must be set before the report body, which passes it on.
  s.text(
      "$KwHold.Dispose()\n"
      "$KwCode = if ($KwProc) { $KwProc.ExitCode } else { -1 }\n"
      "Write-KwLog ('Installer exited with ' + $KwCode)\n"
      "if ($KwCode -ne 0) {\n");
  if (report) s.text(report->body, "  ");
  s.text("  [Console]::WriteLine('[!] Kestrelwin upgrade failed errorlevel=' + $KwCode)\n");
  s.text(failure_notices, "  ");
  // Because of this exit the launch step and Remove-KwSelf run only after exit code 0; after a
  // failure the wrapper file stays on disk.
  s.text(
      "  exit $KwCode\n"
      "}\n");
}

// The launch step, then the wrapper removes itself.
void wrapper_end(Script& s, const ScriptStep& launch) {
  s.text(launch.body);
  // The removal runs in a separate hidden process that sleeps a second first, giving this script
  // time to end. Its command travels as Base64 of UTF-16, the form -EncodedCommand takes, so the
  // path needs no further quoting on the command line.
  s.text(
      "Remove-KwSelf\n"
      "exit 0\n");
}

}  // namespace

// PowerShell ends such a literal at any of these quote characters, typographic ones included, and
// reads a doubled one as the character itself: it's becomes 'it''s'. Dollar signs and backticks
// are plain text there and need no escape. An empty value gives ''.
std::string single_quoted(std::string_view value) {
  std::string out = "'";
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\'') {
      out += "''";
    } else if (value.substr(i, 2) == "\xE2\x80" && i + 2 < value.size() &&
               static_cast<unsigned char>(value[i + 2]) >= 0x98 && static_cast<unsigned char>(value[i + 2]) <= 0x9B) {
      // U+2018 to U+201B are the bytes E2 80 98 to E2 80 9B. The whole character is doubled, since
      // repeating single bytes would break the encoding; i skips two bytes and the loop the third.
      // A sequence cut off at the end of the value is copied byte by byte.
      std::string_view quote = value.substr(i, 3);
      out += quote;
      out += quote;
      i += 2;
    } else {
      out += value[i];
    }
  }
  out += "'";
  return out;
}

// The templates append paths that begin with a slash, so host/kw// has to become host/kw. A base
// of slashes only comes back empty.
std::string report_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

ScriptStep report_step(InstallerKind kind, const std::string& report_script) {
  ScriptStep step{{{"KwReportScript", report_script}}, "Write-KwLog 'Uploading failure report...'\n"};
  // Only the MSI wrapper assigns $KwInstallLog. Without the argument the report script falls back
  // to its default '' and sends an empty installerLog.
  if (kind == InstallerKind::Msi) {
    step.body += "& $KwReportScript -ErrorCode $KwCode -InstallerLog $KwInstallLog -WrapperLog $KwWrapperLog\n";
  } else {
    step.body += "& $KwReportScript -ErrorCode $KwCode -WrapperLog $KwWrapperLog\n";
  }
  return step;
}

// The launcher's exit ends only the launcher: & returns to the wrapper with the code in
// $LASTEXITCODE. A code other than 0 prints a notice at most, and the wrapper still ends with 0.
ScriptStep launch_step(InstallerKind kind, const std::string& launcher_script) {
  ScriptStep step{{{"KwLaunchScript", launcher_script}},
                  "Write-KwLog 'Launching new Kestrelwin via kw-launch ps1...'\n"
                  "& $KwLaunchScript -WrapperLog $KwWrapperLog\n"};
  if (kind == InstallerKind::Msi) {
    step.body +=
        "if ($LASTEXITCODE -ne 0) {\n"
        "  [Console]::WriteLine('[!] Upgrade done but kestrelwin.exe not found rc=' + $LASTEXITCODE)\n"
        "}\n";
  }
  return step;
}

// Starts one fixed path, without the launcher's search. In an NSIS wrapper the path must equal the
// builder's target_exe, or the assert in Script::value fails.
ScriptStep fallback_launch_step(const std::string& target_exe) {
  return ScriptStep{{{"KwTargetExe", target_exe}},
                    "Write-KwLog 'Fallback: starting exe directly...'\n"
                    "Start-Process -FilePath $KwTargetExe\n"};
}

std::string build_msi_wrapper(const std::string& wrapper_log, const std::string& install_log,
                              const HandOverTarget& target, const std::optional<ScriptStep>& report,
                              const ScriptStep& launch) {
  Script s;
  // SilentlyContinue carries the script past failing cmdlets, so results are tested by hand:
  // Get-Process on a program already gone yields null, which counts as ended.
  s.text(
      "# Kestrelwin MSI updater wrapper: runs detached while the application exits.\n"
      "# Waits for that process to end, checks the installer's digest again, runs msiexec, reports a failed\n"
      "# installation and starts the new program.\n"
      "$ErrorActionPreference = 'SilentlyContinue'\n");
  s.value({"KwWrapperLog", wrapper_log});
  s.value({"KwInstallLog", install_log});
  wrapper_values(s, target);
  wrapper_prelude(s, report, launch);
  // Set-Content starts the log afresh; Write-KwLog only appends. [char]34 stands in for the double
  // quote that templates must not hold, and a Windows path cannot contain one itself.
  s.text(
      "# msiexec takes one command line; paths are wrapped in double quotes ([char]34) there.\n"
      "function ConvertTo-KwArg([string]$Value) {\n"
      "  return [string][char]34 + $Value + [string][char]34\n"
      "}\n"
      "\n"
      "Set-Content -LiteralPath $KwWrapperLog -Value 'Kestrelwin MSI updater wrapper' -Encoding UTF8\n");
  wait_and_hold_installer(s, "Write-KwLog 'Waiting for Kestrelwin to exit...'\n", 7);
  // Yields, for example, /i "C:\my dir\a.msi" /passive /norestart /L*V "C:\my dir\a.log";
  // unquoted, the space would split the path. -Wait holds the script until msiexec ends, and
  // -PassThru returns the process whose ExitCode is read next.
  s.text(
      "Write-KwLog 'Running msiexec...'\n"
      "$KwMsiArgs = '/i ' + (ConvertTo-KwArg $KwInstaller) + ' /passive /norestart /L*V ' + (ConvertTo-KwArg "
      "$KwInstallLog)\n"
      "$KwProc = Start-Process -FilePath 'msiexec.exe' -ArgumentList $KwMsiArgs -Wait -PassThru\n");
  installer_outcome(s, report,
                    "[Console]::WriteLine('[!] Installer log: ' + $KwInstallLog)\n"
                    "[Console]::WriteLine('[!] Wrapper log: ' + $KwWrapperLog)\n");
  s.text("Start-Sleep -Seconds 2\n");
  wrapper_end(s, launch);
  return std::move(s).finish();
}

// Follows the MSI wrapper's order but has no installer log. The installer's switches all come from
// installer_args; the wrapper adds none of its own.
std::string build_nsis_wrapper(const std::string& wrapper_log, const HandOverTarget& target,
                               const std::vector<std::string>& installer_args, const std::optional<ScriptStep>& report,
                               const std::string& target_exe, const ScriptStep& launch) {
  Script s;
  s.text(
      "# Kestrelwin NSIS updater wrapper: runs detached while the application exits.\n"
      "# Waits for that process to end, checks the installer's digest again, runs the installer silently,\n"
      "# reports a failed installation and starts the new program.\n"
      "$ErrorActionPreference = 'SilentlyContinue'\n");
  s.value({"KwWrapperLog", wrapper_log});
  wrapper_values(s, target);
  s.list_value("KwInstallerArgs", installer_args);
  s.value({"KwTargetExe", target_exe});
  wrapper_prelude(s, report, launch);
  s.text(
      "Set-Content -LiteralPath $KwWrapperLog -Value 'Kestrelwin NSIS updater wrapper' -Encoding UTF8\n");
  wait_and_hold_installer(s, "Write-KwLog 'Waiting for main process to exit...'\n", 5);
  s.text(
      "Write-KwLog 'Running NSIS installer (silent)...'\n"
      "$KwProc = Start-Process -FilePath $KwInstaller -ArgumentList $KwInstallerArgs -Wait -PassThru\n");
  installer_outcome(s, report, "[Console]::WriteLine('[!] Wrapper log: ' + $KwWrapperLog)\n");
  // This check only writes to the log. The launch step follows even when the file is missing, so a
  // launcher that searches other places still gets its turn.
  s.text(
      "Write-KwLog 'Waiting for installer to finish file operations...'\n"
      "Start-Sleep -Seconds 3\n"
      "Write-KwLog 'Verifying installation...'\n"
      "if (-not (Test-Path -LiteralPath $KwTargetExe)) {\n"
      "  Write-KwLog ('[!] Target exe not found: ' + $KwTargetExe)\n"
      "} else {\n"
      "  Write-KwLog ('Installed version: ' + (Get-Item -LiteralPath $KwTargetExe).VersionInfo.FileVersion)\n"
      "}\n");
  wrapper_end(s, launch);
  return std::move(s).finish();
}

namespace {

// Both kLauncherReport and kInstallReportBody read these five names, so a renamed one must change
// in both.
void report_values(Script& s, const InstallerReportContext& ctx) {
  s.value({"KwReportBase", report_base(ctx.report_base)});
  s.value({"KwDeviceId", ctx.device_id});
  s.value({"KwPlatform", ctx.platform});
  s.value({"KwFromVer", ctx.from_ver});
  s.value({"KwToVer", ctx.to_ver});
}

// Tries the preferred path, then the install locations in the uninstall keys, then the default
// folders, and exits 0 at the first success. Each attempt is kept in $KwTried for the report.
// Start-KwCandidate prints through [Console] because pipeline output would join its return value.
// The text ends inside an open try block, which kLauncherEnd closes.
constexpr std::string_view kLauncherBody = R"($KwTried = New-Object System.Collections.Generic.List[string]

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
)";

// The inner ConvertTo-Json makes contextJson a string holding JSON, not a nested object. Sending
// bytes fixes the encoding to the charset named in the header, and the invariant culture keeps the
// date independent of regional settings. A failed upload is only printed.
constexpr std::string_view kLauncherReport = R"(  $KwContext = [ordered]@{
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
)";

// Reached only when no candidate ran, so 9001 is returned whether the report was sent, failed or
// skipped.
constexpr std::string_view kLauncherEnd = R"(} catch {
  [Console]::WriteLine('report wrapper-exe-not-found failed: ' + $_.Exception.Message)
}
exit 9001
)";

// Read-KwTail bounds the upload: a wrapper log of 30000 bytes with the limit 20480 is read from
// byte 9520 on. A missing log gives '', so the report still goes out. appVersion is the old
// version here, as the installation failed; the launcher's report, sent after a successful one,
// gives the new.
constexpr std::string_view kInstallReportBody = R"(# The last `Limit` bytes of a log as text; empty when it cannot be read.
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
)";

}  // namespace

std::string build_launcher_script(const std::optional<InstallerReportContext>& report_ctx,
                                  const std::string& target_exe) {
  Script s;
  // PowerShell accepts param only as the first statement, so it precedes even the values.
  // launch_step passes -WrapperLog by this name.
  s.text(
      "param([string]$WrapperLog = '')\n"
      "# Kestrelwin post-install launcher: starts the newly installed program and reports when none can be found.\n"
      "# Exit code 0 when the program runs, 9001 when no candidate could be started.\n"
      "$ErrorActionPreference = 'SilentlyContinue'\n");
  s.value({"KwTargetExe", target_exe});
  if (report_ctx) report_values(s, *report_ctx);
  s.text("\n");
  s.text(kLauncherBody);
  // Must follow the same condition as report_values above, since kLauncherReport reads those
  // variables. Either branch lands inside the try block left open by kLauncherBody.
  if (report_ctx) {
    s.text(kLauncherReport);
  } else {
    s.text("  [Console]::WriteLine('no report_ctx, skip remote upload')\n");
  }
  s.text(kLauncherEnd);
  return std::move(s).finish();
}

// report_step passes its arguments by the parameter names declared here, so the two must change
// together. The [int] type makes errorCode a number in the JSON.
std::string build_install_report_script(const InstallerReportContext& report_ctx) {
  Script s;
  s.text(
      "param([int]$ErrorCode = 0, [string]$InstallerLog = '', [string]$WrapperLog = '')\n"
      "# Kestrelwin install report: uploads a failed installation's exit code and log tails.\n"
      "$ErrorActionPreference = 'SilentlyContinue'\n");
  report_values(s, report_ctx);
  s.text("\n");
  s.text(kInstallReportBody);
  return std::move(s).finish();
}

}  // namespace kw::commands::handover
