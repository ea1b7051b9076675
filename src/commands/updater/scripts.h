// The PowerShell scripts of the installer hand-over: the MSI and NSIS
// wrappers, the launcher of the newly installed program and the
// install-report uploader.
//
// Invariants:
//  1. Every value from outside (paths, versions, addresses, ids) appears in
//     a script exactly once, as a single-quoted literal assigned to a
//     variable near the top, with each PowerShell single-quote character
//     (U+0027 and U+2018..U+201B) doubled. Nothing else in a script is a
//     string that PowerShell expands: the templates hold no double-quote
//     character at all.
//  2. A wrapper touches no process but the program that handed over: it
//     waits for that process, by its id, to end (and installs nothing when
//     it does not), and runs the installer from its resolved path only after
//     opening it against writes and finding its digest still the verified one.
//  3. Scripts are UTF-8 with a byte-order mark (so that Windows PowerShell
//     does not read them in the ANSI code page) and end their lines in CR LF.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/updater/records.h"

namespace kw::commands::handover {

enum class InstallerKind { Msi, Nsis };

// A value the script assigns once at its top: `$<name> = <literal>`.
struct ScriptValue {
  std::string name;
  std::string value;
};

// A piece of a wrapper (report or launch step) with the values it reads.
struct ScriptStep {
  std::vector<ScriptValue> values;
  std::string body;  // template text, lines ending in "\n", no values in it
};

// The verified installer and the program that hands over to it.
struct HandOverTarget {
  std::string installer;         // the verified file's resolved path
  std::string installer_sha256;  // its digest, lower-case hex, checked again before it runs
  long long app_pid = 0;         // the handing-over program, whose exit is waited for
};

// 'text' with every single-quote character doubled.
std::string single_quoted(std::string_view value);

ScriptStep report_step(InstallerKind kind, const std::string& report_script);
ScriptStep launch_step(InstallerKind kind, const std::string& launcher_script);
ScriptStep fallback_launch_step(const std::string& target_exe);

std::string build_msi_wrapper(const std::string& wrapper_log, const std::string& install_log,
                              const HandOverTarget& target, const std::optional<ScriptStep>& report,
                              const ScriptStep& launch);

std::string build_nsis_wrapper(const std::string& wrapper_log, const HandOverTarget& target,
                               const std::vector<std::string>& installer_args, const std::optional<ScriptStep>& report,
                               const std::string& target_exe, const ScriptStep& launch);

std::string build_launcher_script(const std::optional<InstallerReportContext>& report_ctx,
                                  const std::string& target_exe);

std::string build_install_report_script(const InstallerReportContext& report_ctx);

// The report address base: every trailing "/" removed, nothing else.
std::string report_base(std::string_view base);

}  // namespace kw::commands::handover
