/*
 * Turns one command line into one Outcome: exit code, standard output and standard error, with
 * nothing printed here. run_command_line parses the options, lets take_file_from put a path read
 * from a file in front of the positional arguments, and only then picks the verb, since the verbs
 * count and index those arguments. Query opens, loads and searches a document. Batch runs its
 * commands against one document in memory and writes the file once at the end, so a run that fails
 * before that step leaves it as it was.
 */
#include "verbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "common/text.h"
#include "common/unique_fd.h"
#include "document.h"
#include "json/reader.h"
#include "json/writer.h"
#include "presentation_template.h"

namespace kw::docwright {

namespace {

namespace fs = std::filesystem;

// 268,435,456 bytes. It bounds what read_input takes in, whether the file holds commands, a search
// text or a path.
constexpr std::size_t kMaxInputBytes = 256ull * 1024 * 1024;

constexpr const char* kHelp =
    "docwright: query and change Word (.docx), Excel (.xlsx) and PowerPoint (.pptx) files\n"
    "\n"
    "usage:\n"
    "  docwright query <file> <selector> (--find <text> | --find-file <text file>) [--json]\n"
    "      list the paragraphs (selector \"paragraph\": .docx, .pptx) or cells (selector \"cell\": .xlsx)\n"
    "      whose text contains <text>, ignoring case, each with its path; --find-file reads <text> from\n"
    "      a file (the whole file), so that it never shows in the process list\n"
    "  docwright batch <file> --input <commands.json> [--json]\n"
    "      apply a JSON array of commands in order and report one result per command:\n"
    "        {\"command\":\"set\",\"path\":\"/body/p[3]\",\"props\":{\"text\":\"New text\"}}\n"
    "        {\"command\":\"set\",\"path\":\"/Sheet1/B2\",\"props\":{\"value\":\"42\",\"fontColor\":\"#FF0000\"}}\n"
    "        {\"command\":\"add\",\"parent\":\"/\",\"type\":\"slide\",\"props\":{\"layout\":\"blank\"}}\n"
    "        {\"command\":\"add\",\"parent\":\"/slide[1]\",\"type\":\"shape\",\"props\":{\"text\":\"Hi\",\"x\":\"1cm\"}}\n"
    "      set props: text, value, alignment, horizontalAlignment (left, center, right, justify),\n"
    "        fontColor (#RRGGBB, RRGGBB or a CSS colour name), fontSize (points), lineSpacing (a multiple)\n"
    "      shape props: preset, text, x, y, width, height (1cm, 2in, 36pt, 5mm or EMU), size, bold,\n"
    "        color, fill, line (a colour or none); slide props: layout, background\n"
    "  docwright create <file>\n"
    "      write an empty 16:9 presentation (the file must not exist)\n"
    "  docwright close <file>\n"
    "      release the file (docwright holds nothing open between runs)\n"
    "\n"
    "--file-from <path file> names the document by the path the file holds (the whole file), in place\n"
    "  of <file>, so that the path never shows in the process list.\n"
    "paths: /body/p[N], /header[N]/p[K], /footer[N]/p[K], /footnotes/p[K], /endnotes/p[K], /comments/p[K]\n"
    "  (documents), /<Sheet>/<A1> (workbooks), /slide[N]/shape[M]/p[K], /slide[N]/notes/shape[M]/p[K]\n"
    "  (presentations). A new text changes only the runs its changes span; control characters a document\n"
    "  cannot hold are left out, vertical tab, form feed and carriage return become line breaks.\n"
    "--json prints the reply as JSON. Exit codes: 0 done, 1 file or input unusable (file unchanged),\n"
    "2 wrong command line.\n";

// Exit code 2 with the message on standard error only. Unlike failure() it takes no JSON flag, so
// a wrong command line gives empty standard output even with --json.
Outcome usage_error(const std::string& message) {
  return {2, "", fmt::format("docwright: {}\nrun 'docwright --help' for the usage\n", message)};
}

// A failure of the whole run; with --json the reply says so as well.
Outcome failure(const std::string& message, bool json_reply) {
  // Exit code 1. The message goes to standard error in both modes, so a caller that reads only the
  // JSON reply and one that reads only standard error both learn the reason.
  Outcome o{1, "", fmt::format("docwright: {}\n", message)};
  if (json_reply) {
    json::Object reply;
    reply.set("success", false);
    reply.set("error", message);
    o.out = json::to_text(json::Value(std::move(reply))) + "\n";
  }
  return o;
}

struct Options {
  // The arguments that are neither options nor option values, without the verb. Once
  // take_file_from has run, the document's path is expected at index 0.
  std::vector<std::string> positional;
  std::optional<std::string> find;
  std::optional<std::string> find_file;
  std::optional<std::string> input;
  std::optional<std::string> file_from;
  bool json = false;
};

std::optional<std::string> parse_options(const std::vector<std::string>& args, Options& o) {
  // Starts at 1 because args[0] is the verb. An option given twice keeps its last value.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      o.json = true;
    } else if (a == "--find" || a == "--find-file" || a == "--input" || a == "--file-from") {
      // The next argument is taken as the value whatever it looks like: "--find --json" searches
      // for the text "--json" and does not switch JSON on.
      if (i + 1 >= args.size()) return fmt::format("{} needs a value", a);
      (a == "--find" ? o.find : a == "--find-file" ? o.find_file : a == "--input" ? o.input : o.file_from) = args[++i];
    } else if (a.starts_with("--") && a.size() > 2) {
      // A bare "--" is two characters long and so falls through to the positional arguments, as
      // does a word with a single dash such as "-x".
      return fmt::format("unknown option: {}", a);
    } else {
      o.positional.push_back(a);
    }
  }
  return std::nullopt;
}

// Reads a whole file as bytes, with nothing trimmed: a final newline stays part of the search text
// or path it holds.
Result<std::string, std::string> read_input(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return err(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  // Zeroed, so that a failing fstat leaves st_size at 0 and the reserve below asks for nothing.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxInputBytes) {
    return err(fmt::format("{} is larger than {} bytes", path, kMaxInputBytes));
  }
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal has transferred nothing, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // The size from fstat is not enough on its own: a pipe reports no useful size and a file can
    // grow while it is read. Counting the bytes received bounds these too, to at most one buffer
    // over the limit.
    if (text.size() > kMaxInputBytes) return err(fmt::format("{} is larger than {} bytes", path, kMaxInputBytes));
  }
  return text;
}

// {"data":{"results":[...]},"success":true}, written item by item: a
// reply may list a hundred thousand elements.
template <class F>
std::string results_reply(size_t count, F&& write_item) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("data");
  w.begin_object();
  w.key("results");
  w.begin_array();
  // write_item supplies only the keys and values of item i; the braces around them are written
  // here. The closing "success" is true whatever the items say, so a batch caller has to look at
  // each item's own flag.
  for (size_t i = 0; i < count; ++i) {
    w.element();
    w.begin_object();
    write_item(w, i);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.key("success");
  w.boolean(true);
  w.end_object();
  out += '\n';
  return out;
}

Outcome run_query(const Options& o) {
  if (o.positional.size() != 2) return usage_error("query takes <file> <selector> --find <text>");
  // Equal means both were given or neither was; exactly one is accepted.
  if (o.find.has_value() == o.find_file.has_value()) {
    return usage_error("query needs one of --find <text> and --find-file <text file>");
  }
  std::string find;
  if (o.find_file) {
    auto text = read_input(*o.find_file);
    if (!text) return failure(text.error(), o.json);
    find = std::move(*text);
  } else {
    find = *o.find;
  }
  const std::string& selector = o.positional[1];
  // A word that is no selector at all is a command line error, code 2, found before the file is
  // opened. A known selector that does not fit the kind of document is found only after loading
  // and gives code 1.
  if (selector != "paragraph" && selector != "cell") {
    return usage_error(fmt::format("unknown selector: {} (paragraph or cell)", selector));
  }
  auto package = Package::open(o.positional[0]);
  if (!package) return failure(package.error(), o.json);
  auto doc = open_document(*package);
  if (!doc) return failure(doc.error(), o.json);
  if (auto loaded = (*doc)->load(); !loaded) return failure(loaded.error(), o.json);
  if ((*doc)->selector() != selector) {
    return failure(fmt::format("the selector {} does not apply to a {} (use {})", selector, (*doc)->kind(),
                               (*doc)->selector()),
                   o.json);
  }
  auto hits = (*doc)->query(Matcher(find));
  if (!hits) return failure(hits.error(), o.json);

  Outcome out;
  if (o.json) {
    // Each hit carries the same text under "text" and "value", whichever kind of document it came
    // from.
    out.out = results_reply(hits->size(), [&](json::Writer& w, size_t i) {
      w.key("path");
      w.string((*hits)[i].path);
      w.key("text");
      w.string((*hits)[i].text);
      w.key("value");
      w.string((*hits)[i].text);
    });
  } else {
    for (const Hit& h : *hits) out.out += fmt::format("{}\t{}\n", h.path, json::debug_quote(h.text));
  }
  return out;
}

struct ItemResult {
  bool success = false;
  std::string text;  // output or error
};

// Runs one command and turns every refusal into a failed ItemResult, so that one bad command does
// not end the batch. Earlier changes stay in `doc`, and a later command works on the document as
// those left it.
ItemResult run_item(Document& doc, const json::Value& command) {
  auto fail = [](std::string e) { return ItemResult{false, std::move(e)}; };
  if (!command.is_object()) return fail("a command must be a JSON object");
  const json::Value* verb = command.get("command");
  if (!verb || !verb->is_string()) return fail("the command has no \"command\" text");
  const json::Value* props = command.get("props");
  if (verb->as_string() == "set") {
    const json::Value* path = command.get("path");
    if (!path || !path->is_string()) return fail("set needs a \"path\" text");
    auto parsed = parse_set_props(props);
    if (!parsed) return fail(std::move(parsed.error()));
    auto r = doc.set(path->as_string(), *parsed);
    return r ? ItemResult{true, std::move(*r)} : fail(std::move(r.error()));
  }
  if (verb->as_string() == "add") {
    const json::Value* type = command.get("type");
    if (!type || !type->is_string()) return fail("add needs a \"type\" text");
    const json::Value* parent = command.get("parent");
    if (parent && !parent->is_string()) return fail("\"parent\" must be a text");
    // Missing and null props both count as no properties and reach add() as the empty kNone; a
    // string, number or array is refused.
    if (props && !props->is_object() && !props->is_null()) return fail("\"props\" must be an object");
    static const json::Object kNone;
    auto r = doc.add(parent ? parent->as_string() : "", type->as_string(),
                     props && props->is_object() ? props->as_object() : kNone);
    return r ? ItemResult{true, std::move(*r)} : fail(std::move(r.error()));
  }
  return fail(fmt::format("unknown command: {} (set or add)", text::quote_excerpt(verb->as_string())));
}

Outcome run_batch(const Options& o) {
  if (o.positional.size() != 1) return usage_error("batch takes <file> --input <commands.json>");
  if (!o.input) return usage_error("batch needs --input <commands.json>");
  auto text = read_input(*o.input);
  // `text` is declared before the future and the task reads it by reference. A future from
  // std::async waits for its task when destroyed, so the text outlives the parsing on every way
  // out.
  if (!text) return failure(text.error(), o.json);
  // The commands are parsed while the document loads.
  auto parsing = std::async(std::launch::async, [&text] { return json::parse(*text); });
  auto package = Package::open(o.positional[0]);
  // Starts as an error because there is no document until the package opens. This message is not
  // shown: a failed package is reported first, with its own error.
  Result<std::unique_ptr<Document>, std::string> doc = err("the package could not be opened");
  Status loaded;
  if (package) {
    doc = open_document(*package);
    if (doc) loaded = (*doc)->preload();
  }
  // Waits for the parser before any error is looked at. The checks then run in a fixed order,
  // commands first and document after, so with both unusable the reply names the commands,
  // whichever thread finished first.
  auto commands = parsing.get();
  if (!commands) return failure(fmt::format("{}: not valid JSON: {}", *o.input, commands.error().text()), o.json);
  if (!commands->is_array()) return failure(fmt::format("{}: not a JSON array of commands", *o.input), o.json);
  if (!package) return failure(package.error(), o.json);
  if (!doc) return failure(doc.error(), o.json);
  if (!loaded) return failure(loaded.error(), o.json);

  std::vector<ItemResult> results;
  bool any = false;
  // Goes through all the commands, failed ones included, so results[i] belongs to command i. The
  // exit code stays 0 even when each of them failed.
  for (const json::Value& command : commands->as_array()) {
    results.push_back(run_item(**doc, command));
    any = any || results.back().success;
  }
  // flush() has to come before save(): it hands the changed parts to the package, which save()
  // then writes over the input path. If either fails, the reply is that one error and the item
  // results are dropped.
  if (any && (*doc)->changed()) {
    if (auto flushed = (*doc)->flush(); !flushed) return failure(flushed.error(), o.json);
    if (auto saved = package->save(o.positional[0]); !saved) return failure(saved.error(), o.json);
  }

  Outcome out;
  if (o.json) {
    out.out = results_reply(results.size(), [&](json::Writer& w, size_t i) {
      w.key(results[i].success ? "output" : "error");
      w.string(results[i].text);
      w.key("success");
      w.boolean(results[i].success);
    });
  } else {
    for (size_t i = 0; i < results.size(); ++i) {
      // Numbered from 1, so the first command's line begins "1 ok:" or "1 failed:".
      out.out += fmt::format("{} {}: {}\n", i + 1, results[i].success ? "ok" : "failed", results[i].text);
    }
  }
  return out;
}

// Puts the path that --file-from names in the place of <file>.
std::optional<Outcome> take_file_from(Options& o) {
  if (!o.file_from) return std::nullopt;
  auto path = read_input(*o.file_from);
  if (!path) return failure(path.error(), o.json);
  // A NUL would cut the path short when it is passed to open() as a C string, naming a different
  // file.
  if (path->empty() || path->find('\0') != std::string::npos) {
    return failure(fmt::format("{} holds no file path", *o.file_from), o.json);
  }
  o.positional.insert(o.positional.begin(), std::move(*path));
  return std::nullopt;
}

Outcome run_create(const Options& o) {
  if (o.positional.size() != 1) return usage_error("create takes <file>");
  const std::string& path = o.positional[0];
  std::string ext = fs::path(path).extension().string();
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be. Only the extension's copy is lowered: "Deck.PPTX" is accepted and
  // created under that spelling.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".pptx") return failure(fmt::format("create writes presentations: {} does not end with .pptx", path), o.json);
  if (auto created = create_presentation(path); !created) return failure(created.error(), o.json);
  Outcome out;
  if (o.json) out.out = "{\"success\":true}\n";
  return out;
}

}  // namespace

Outcome run_command_line(const std::vector<std::string>& args) {
  // Help is recognised only as the first argument; "query --help" ends as an unknown option with
  // code 2.
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") return {0, kHelp, ""};
  Options o;
  if (auto bad = parse_options(args, o)) return usage_error(*bad);
  if (auto failed = take_file_from(o)) return *failed;
  const std::string& verb = args[0];
  if (verb == "query") return run_query(o);
  if (verb == "batch") return run_batch(o);
  if (verb == "create") return run_create(o);
  if (verb == "close") {
    // Only the number of arguments is checked. The named document is not opened, and it need not
    // exist.
    if (o.positional.size() != 1) return usage_error("close takes <file>");
    return {0, o.json ? "{\"success\":true}\n" : "", ""};
  }
  return usage_error(fmt::format("unknown verb: {}", verb));
}

}  // namespace kw::docwright
