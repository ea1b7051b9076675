/*
 * Checks the generated PowerShell scripts purely as text; no PowerShell is run. A small lexer
 * splits a script into code, comments and single-quoted literals and collects anything that breaks
 * the quoting rules. Hostile values are sent through the builders and must come back from the
 * lexer unchanged. Further tests pin the order of the wrapper's steps and compare complete scripts
 * with stored copies, which an environment variable can rewrite.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/updater/scripts.h"
#include "support/temp_dir.h"

namespace kw::commands::handover {
namespace {

namespace fs = std::filesystem;

// PowerShell's own view of a script's quoting: the contents of its
// single-quoted literals (a doubled quote character is one character), and
// anything that would make a value escape a literal or be expanded.
struct Lexed {
  // In script order, without the enclosing quotes and with doubled quotes reduced to one.
  std::vector<std::string> literals;
  // Messages for the test output; a script is well formed when this stays empty. Offsets in them
  // count bytes after the byte-order mark.
  std::vector<std::string> problems;
};

// PowerShell accepts the curly forms U+2018 to U+201B as single quotes too, so a value containing
// one could close a literal just as an apostrophe would.
bool is_single_quote(char32_t c) { return c == U'\'' || (c >= 0x2018 && c <= 0x201B); }
// PowerShell likewise treats U+201C to U+201E as double quotes.
bool is_double_quote(char32_t c) { return c == U'"' || (c >= 0x201C && c <= 0x201E); }

// One code point from UTF-8 at `i`, advancing `i`.
char32_t next_char(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone decides the length, so the input must be valid UTF-8. For E2 80 98 the
  // length is 3, and c goes from 0x02 to 0x80 to 0x2018, the left single quote.
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // The second condition keeps a sequence cut off at the end from being read past the view. The
  // index may then land beyond the size, which is why the loops in lex test with less-than.
  for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Walks the script once, one code point at a time. Quote and line-end rules apply to code only:
// comments are skipped, and the content of a literal is collected without being judged.
Lexed lex(std::string_view script) {
  Lexed out;
  // Windows PowerShell reads a script without this mark in the system's ANSI code page, which
  // would garble non-ASCII paths.
  if (!script.starts_with("\xEF\xBB\xBF")) out.problems.push_back("no byte-order mark");
  else script.remove_prefix(3);
  size_t i = 0;
  char32_t previous = 0;
  while (i < script.size()) {
    size_t start = i;
    char32_t c = next_char(script, i);
    if (c == U'#') {
      while (i < script.size() && script[i] != '\n') ++i;
      // The line feed is left for the next pass. Remembering the byte before it, normally the
      // carriage return, lets the bare LF check work for lines ending in a comment as well.
      previous = static_cast<unsigned char>(script[i - 1]);
      continue;
    }
    // Code lines must end in CR LF. A line feed inside a literal does not get here, so a value may
    // contain bare ones.
    if (c == U'\n' && previous != U'\r') out.problems.push_back("bare LF in code at " + std::to_string(start));
    // A double-quoted string would expand $ and backticks, so the scripts may not use one at all
    // in code.
    if (is_double_quote(c)) out.problems.push_back("double quote in code at " + std::to_string(start));
    if (is_single_quote(c)) {
      std::string literal;
      bool closed = false;
      while (i < script.size()) {
        size_t at = i;
        char32_t d = next_char(script, i);
        if (is_single_quote(d)) {
          size_t after = i;
          // A quote followed by another quote stands for one character: 'a''b' yields a'b. The
          // lookahead moves a separate index, so when the next character is not a quote, i still
          // points just behind the closing one.
          if (i < script.size() && is_single_quote(next_char(script, after))) {
            literal.append(script.substr(i, after - i));
            i = after;
            continue;
          }
          closed = true;
          break;
        }
        literal.append(script.substr(at, i - at));
      }
      // The loop then ran to the end of the script, so the literal recorded below holds everything
      // after the opening quote.
      if (!closed) out.problems.push_back("unterminated literal at " + std::to_string(start));
      out.literals.push_back(std::move(literal));
      // The whole literal counts as one quote character for the line-end check. A carriage return
      // inside it cannot excuse a bare LF right after it.
      c = U'\'';
    }
    previous = c;
  }
  return out;
}

TEST(SingleQuoted, DoublesEveryPowerShellQuoteCharacter) {
  struct Row {
    std::string in;
    std::string out;
  };
  // Two apostrophes become six: each is doubled, and one more encloses the text on either side.
  // Double quotes, $ and backticks stay as they are, since a single-quoted literal expands
  // nothing. U+2017 and U+201C lie just outside the single-quote range and must not be doubled.
  for (const auto& row : std::vector<Row>{
           {"", "''"},
           {"C:\\Temp", "'C:\\Temp'"},
           {"O'Brien", "'O''Brien'"},
           {"''", "''''''"},
           {"\u2018a\u2019b\u201Ac\u201Bd", "'\u2018\u2018a\u2019\u2019b\u201A\u201Ac\u201B\u201Bd'"},
           {"\u201C\u201D\u201E\"", "'\u201C\u201D\u201E\"'"},
           {"$env:PATH `n $(x)", "'$env:PATH `n $(x)'"},
           {"张三\u2017\u201C", "'张三\u2017\u201C'"},
       }) {
    EXPECT_EQ(single_quoted(row.in), row.out) << row.in;
  }
}

TEST(ReportBase, DropsEveryTrailingSlashAndNothingElse) {
  EXPECT_EQ(report_base("https://p.example.com///"), "https://p.example.com");
  // The spaces stay, and the slash before the last space is not a trailing one.
  EXPECT_EQ(report_base(" https://p.example.com/ "), " https://p.example.com/ ");
  EXPECT_EQ(report_base("///"), "");
}

// Values that try to leave their literal or be expanded.
const std::vector<std::string> kHostile = {
    "C:\\Users\\O'Brien\\AppData\\Local\\Temp",
    "\u2018smart\u2019 \u201Alow\u201B quotes'",
    "$(Remove-Item -Recurse C:\\) `n $env:PATH @(1); # not a comment",
    "\"double\" \u201Ccurly\u201D \u201Elow\u201D",
    "line one\r\nline two\nline three'",
    "张三的文件夹 😀",
    "'",
    "''''",
    "",
    "'; Start-Process calc; '",
};

// The number makes each value unique, so a literal found in a script can be tied to one argument:
// hostile(16) is kHostile[6] followed by "#16", that is '#16. The # also shows that a comment sign
// inside a literal starts no comment.
std::string hostile(size_t i) { return kHostile[i % kHostile.size()] + "#" + std::to_string(i); }

void expect_round_trip(const std::string& name, const std::string& script, const std::vector<std::string>& values) {
  auto lexed = lex(script);
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(lexed.problems.empty()) << name << ": " << lexed.problems.front();
  for (const auto& v : values) {
    // Exactly once: zero means the value was lost or altered, and two means the builder wrote it
    // out again instead of reusing a variable.
    EXPECT_EQ(std::count(lexed.literals.begin(), lexed.literals.end(), v), 1) << name << ": " << v;
  }
}

TEST(ScriptQuoting, HostileValuesRoundTripThroughEveryScript) {
  for (size_t round = 0; round < kHostile.size(); ++round) {
    // A round draws 13 values, so steps of 16 keep the numbers of different rounds apart. The
    // start also shifts within the list: round 1 begins at kHostile[6], so an argument meets
    // different hostile texts from round to round.
    size_t n = round * 16;
    auto v = [&] { return hostile(n++); };
    // The declarations are evaluated from left to right, so the arguments take consecutive
    // numbers.
    std::string wrapper_log = v(), install_log = v(), report_script = v(), launcher = v(), target = v(),
                folder = v();
    const HandOverTarget installer{v(), v(), 4242};
    auto report = report_step(InstallerKind::Msi, report_script);
    // The process id is expected as a quoted literal, like the string values.
    expect_round_trip("msi", build_msi_wrapper(wrapper_log, install_log, installer, report,
                                               launch_step(InstallerKind::Msi, launcher)),
                      {wrapper_log, install_log, installer.installer, installer.installer_sha256, "4242",
                       report_script, launcher});
    expect_round_trip("msi fallback",
                      build_msi_wrapper(wrapper_log, install_log, installer, std::nullopt, fallback_launch_step(target)),
                      {wrapper_log, install_log, installer.installer, installer.installer_sha256, target});
    // The /D= switch and its folder must form a single literal; split in two they would no longer
    // be one argument.
    expect_round_trip("nsis",
                      build_nsis_wrapper(wrapper_log, installer, {"/S", "/D=" + folder},
                                         report_step(InstallerKind::Nsis, report_script), target,
                                         launch_step(InstallerKind::Nsis, launcher)),
                      {wrapper_log, installer.installer, installer.installer_sha256, "4242", "/D=" + folder,
                       report_script, target, launcher});
    // The target is passed twice here, to the builder and to the fallback step, yet may appear as
    // a literal only once.
    expect_round_trip("nsis fallback",
                      build_nsis_wrapper(wrapper_log, installer, {"/S"}, std::nullopt, target,
                                         fallback_launch_step(target)),
                      {wrapper_log, installer.installer, installer.installer_sha256, target});
    InstallerReportContext ctx{v(), v(), v(), v(), v()};
    expect_round_trip("launcher", build_launcher_script(ctx, target),
                      {target, ctx.report_base, ctx.device_id, ctx.platform, ctx.from_ver, ctx.to_ver});
    // Without a report context the program path is the one caller value left to check.
    expect_round_trip("launcher without report", build_launcher_script(std::nullopt, target), {target});
    expect_round_trip("install report", build_install_report_script(ctx),
                      {ctx.report_base, ctx.device_id, ctx.platform, ctx.from_ver, ctx.to_ver});
  }
}

// Where `needle` first occurs in `script` from `from` on, failing the test
// when nowhere.
size_t position_of(const std::string& name, const std::string& script, std::string_view needle, size_t from = 0) {
  size_t at = script.find(needle, from);
  // A miss is recorded but does not stop the test; the caller gets npos, the largest size_t.
  EXPECT_NE(at, std::string::npos) << name << ": no " << needle;
  return at;
}

// A wrapper may end only the installer it started: another copy of the
// program (two may share a data folder) keeps running with its unsaved
// work. It waits for the program that handed over, by that program's id,
// and runs the installer only when the file still has its verified digest,
// held open against writes until the installer has ended.
TEST(WrapperSteps, WaitForTheProgramsOwnExitAndCheckTheDigestRightBeforeInstalling) {
  const HandOverTarget installer{"C:\\Users\\me\\AppData\\Roaming\\com.torva.explorer\\updates\\kw.msi",
                                 std::string(64, 'a'), 31337};
  // The MSI wrapper runs msiexec.exe while the NSIS wrapper runs the installer file itself, so
  // each row names the text that marks its start.
  struct Row {
    std::string name;
    std::string script;
    std::string_view runs_installer;
  };
  const std::string log = "C:\\Temp\\kw.log";
  for (const auto& row : std::vector<Row>{
           {"msi", build_msi_wrapper(log, log, installer, report_step(InstallerKind::Msi, "r.ps1"),
                                     launch_step(InstallerKind::Msi, "l.ps1")),
            "Start-Process -FilePath 'msiexec.exe'"},
           {"msi fallback", build_msi_wrapper(log, log, installer, std::nullopt, fallback_launch_step("k.exe")),
            "Start-Process -FilePath 'msiexec.exe'"},
           {"nsis", build_nsis_wrapper(log, installer, {"/S"}, report_step(InstallerKind::Nsis, "r.ps1"), "k.exe",
                                       launch_step(InstallerKind::Nsis, "l.ps1")),
            "Start-Process -FilePath $KwInstaller"},
           {"nsis fallback", build_nsis_wrapper(log, installer, {"/S"}, std::nullopt, "k.exe", fallback_launch_step("k.exe")),
            "Start-Process -FilePath $KwInstaller"},
       }) {
    const std::string& script = row.script;
    // These are ways to end processes, or to find them by name, and could hit another copy of the
    // program.
    for (std::string_view ends : {"Stop-Process", "taskkill", ".Kill(", "Get-Process -Name"}) {
      EXPECT_EQ(script.find(ends), std::string::npos) << row.name << ": " << ends;
    }
    EXPECT_NE(script.find("$KwAppPid = '31337'\r\n"), std::string::npos) << row.name;
    EXPECT_NE(script.find("$KwInstaller = " + single_quoted(installer.installer) + "\r\n"), std::string::npos)
        << row.name;
    EXPECT_NE(script.find("$KwInstallerSha256 = '" + installer.installer_sha256 + "'\r\n"), std::string::npos)
        << row.name;
    // The functions: the wait names the id alone; the digest is read
    // through the handle that is then kept.
    EXPECT_NE(script.find("$KwApp = Get-Process -Id ([int]$KwAppPid)\r\n"), std::string::npos) << row.name;
    // Hashing the open stream rather than the path ties the digest to the file that is being held.
    EXPECT_NE(script.find("$KwHasher.ComputeHash($KwStream)"), std::string::npos) << row.name;
    // Sharing for reading only lets the installer be read by others, while opening it for writing
    // or deleting it fails as long as the handle is open.
    EXPECT_NE(script.find("[IO.FileAccess]::Read, [IO.FileShare]::Read)"), std::string::npos) << row.name;
    EXPECT_NE(script.find("if ($KwDigest -ne $KwInstallerSha256) {"), std::string::npos) << row.name;

    // The steps, in this order, each once.
    size_t wait = position_of(row.name, script, "if (-not (Wait-KwAppExit)) {\r\n");
    // Searched from the wait onwards, so a sleep earlier in the script is not mistaken for this
    // one.
    size_t grace = position_of(row.name, script, "Start-Sleep -Seconds ", wait);
    size_t hold = position_of(row.name, script, "$KwHold = Open-KwVerifiedInstaller\r\n");
    size_t refuse = position_of(row.name, script, "if ($null -eq $KwHold) {\r\n");
    size_t run = position_of(row.name, script, row.runs_installer);
    size_t release = position_of(row.name, script, "$KwHold.Dispose()\r\n");
    // The hold must come before the start and the release after it. In any other order the file
    // could change between the digest check and its use.
    EXPECT_TRUE(wait < grace && grace < hold && hold < refuse && refuse < run && run < release) << row.name;
    EXPECT_EQ(script.find(row.runs_installer, run + 1), std::string::npos) << row.name;
    // Both refusals end the script before anything is installed.
    for (size_t branch : {wait, refuse}) {
      // The branch is taken to end at the first closing brace that ends a line. The exit must
      // stand before it, so an exit further down does not count for this branch.
      size_t end = script.find("}\r\n", branch);
      EXPECT_NE(script.substr(branch, end - branch).find("  exit 1\r\n"), std::string::npos) << row.name;
    }
  }
}

// The scripts as they are handed over, checked against reviewed copies.
// KW_UPDATE_GOLDEN=1 rewrites the copies instead.
void expect_golden(const std::string& name, const std::string& script) {
  fs::path file = fs::path(KW_UPDATER_GOLDEN_DIR) / name;
  // The variable only has to be set; its value is not looked at. A rewriting run returns before
  // the comparison and the quoting check, so it proves nothing about the scripts.
  if (std::getenv("KW_UPDATE_GOLDEN")) {
    // Binary mode keeps the CR LF line ends and the byte-order mark exactly as built.
    std::ofstream(file, std::ios::binary) << script;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  // A copy that cannot be opened reads as an empty string, so the comparison reports it as a
  // difference.
  std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(script, golden) << name;
  auto lexed = lex(script);
  EXPECT_TRUE(lexed.problems.empty()) << name << ": " << lexed.problems.front();
}

TEST(ScriptGolden, EveryScriptAsHandedOver) {
  // The apostrophe in the folder name makes doubled quotes appear in the stored copies. Fixed
  // paths, ids, digests and process id keep the scripts identical from run to run.
  const std::string tmp = "C:\\Users\\O'Brien\\AppData\\Local\\Temp\\";
  const std::string target = "C:\\Program Files\\Kestrelwin\\kestrelwin.exe";
  const std::string msi_path =
      "C:\\Users\\O'Brien\\AppData\\Roaming\\com.torva.explorer\\updates\\Kestrelwin_0.17.0_x64.msi";
  const std::string exe_path =
      "C:\\Users\\O'Brien\\AppData\\Roaming\\com.torva.explorer\\updates\\Kestrelwin_0.17.0_x64-setup.exe";
  const InstallerReportContext ctx{"https://platform.example.com/", "3f2b7c1e-9d4a-4c55-a1e2-0b9c8d7e6f5a",
                                   "desktop-windows-x64", "0.16.0", "0.17.0"};

  const HandOverTarget msi{msi_path, "5d41402abc4b2a76b9719d911017c592aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 7140};
  const HandOverTarget exe{exe_path, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 7140};
  expect_golden("msi_wrapper.ps1",
                build_msi_wrapper(tmp + "kw-msi-wrapper-1700000000123.log", tmp + "kw-msi-install-1700000000123.log",
                                  msi, report_step(InstallerKind::Msi, tmp + "kw-msi-report-1700000000123.ps1"),
                                  launch_step(InstallerKind::Msi, tmp + "kw-msi-launch-1700000000123.ps1")));
  // The fallback variants have no report step and start the program directly, as when the helper
  // scripts could not be written.
  expect_golden("msi_wrapper_fallback.ps1",
                build_msi_wrapper(tmp + "kw-msi-wrapper-1700000000123.log", tmp + "kw-msi-install-1700000000123.log",
                                  msi, std::nullopt, fallback_launch_step(target)));
  expect_golden("nsis_wrapper.ps1",
                build_nsis_wrapper(tmp + "kw-nsis-wrapper-1700000000123.log", exe,
                                   {"/S", "/D=C:\\Program Files\\Kestrelwin"},
                                   report_step(InstallerKind::Nsis, tmp + "kw-nsis-report-1700000000123.ps1"), target,
                                   launch_step(InstallerKind::Nsis, tmp + "kw-nsis-launch-1700000000123.ps1")));
  expect_golden("nsis_wrapper_fallback.ps1",
                build_nsis_wrapper(tmp + "kw-nsis-wrapper-1700000000123.log", exe, {"/S"}, std::nullopt, target,
                                   fallback_launch_step(target)));
  expect_golden("launcher.ps1", build_launcher_script(ctx, target));
  expect_golden("launcher_without_report.ps1", build_launcher_script(std::nullopt, target));
  expect_golden("install_report.ps1", build_install_report_script(ctx));
}

}  // namespace
}  // namespace kw::commands::handover
