/*
 * Holds the lookups and setters of requests and responses, and the parsers for percent-encoded
 * text and multipart bodies. The connection decodes the path and query with decode_url and, once a
 * form's body is complete, hands it to parse_multipart, whose parts become the request's files. A
 * handler fills a Response with either a finished body or a provider that the connection calls
 * after the handler has returned.
 */
#include <algorithm>
#include <cctype>

#include "http/server.h"

namespace kw::http {

namespace {

// The cast matters: tolower is undefined for a negative char, which a byte above 0x7F can be.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of `key=` in a header's parameters ("form-data; name=\"x\"").
std::string header_parameter(std::string_view header, std::string_view key) {
  size_t at = 0;
  while ((at = header.find(';', at)) != std::string_view::npos) {
    ++at;
    std::string_view rest = trim(header.substr(at));
    // The text must be longer than the key, so that the character after it exists. Matching from
    // the start keeps "filename=" from being taken for "name=".
    if (rest.size() <= key.size() || !iequals(rest.substr(0, key.size()), key) || rest[key.size()] != '=') continue;
    rest.remove_prefix(key.size() + 1);
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      // Without a closing quote, find gives npos and the rest of the header is the value.
      return std::string(rest.substr(0, rest.find('"')));
    }
    return std::string(trim(rest.substr(0, rest.find(';'))));
  }
  return {};
}

}  // namespace

// Orders names that differ only in case as equal, so a lookup of "content-type" finds
// "Content-Type".
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

bool Request::has_header(std::string_view key) const { return headers.find(key) != headers.end(); }

std::string Request::get_header_value(std::string_view key) const {
  auto found = headers.find(key);
  return found == headers.end() ? std::string() : found->second;
}

size_t Request::get_header_value_count(std::string_view key) const { return headers.count(key); }

bool Request::has_param(std::string_view key) const { return params.find(key) != params.end(); }

std::string Request::get_param_value(std::string_view key) const {
  auto found = params.find(key);
  return found == params.end() ? std::string() : found->second;
}

bool Request::is_multipart_form_data() const {
  std::string type = get_header_value("Content-Type");
  // 19 is the length of "multipart/form-data"; only that prefix is compared, since the boundary
  // parameter follows it.
  return type.size() >= 19 && iequals(std::string_view(type).substr(0, 19), "multipart/form-data");
}

bool Request::has_file(std::string_view key) const { return files.find(key) != files.end(); }

FormPart Request::get_file_value(std::string_view key) const {
  auto found = files.find(key);
  return found == files.end() ? FormPart{} : found->second;
}

void Response::set_header(std::string key, std::string value) {
  // A header value with a line break would start a header of its own.
  if (value.find_first_of("\r\n") != std::string::npos) return;
  headers.emplace(std::move(key), std::move(value));
}

void Response::set_content(std::string content, std::string_view content_type) {
  body = std::move(content);
  // Erased first because emplace does not replace an entry that is already there.
  headers.erase("Content-Type");
  headers.emplace("Content-Type", std::string(content_type));
}

void Response::set_content_provider(size_t length, std::string_view content_type, ContentProvider p,
                                    ContentProviderReleaser r) {
  headers.erase("Content-Type");
  headers.emplace("Content-Type", std::string(content_type));
  // Sent as the Content-Length; the stream refuses a write that would go past it and counts a
  // provider that stops short as failed.
  content_length = length;
  provider = std::move(p);
  releaser = std::move(r);
}

void Response::set_chunked_content_provider(std::string_view content_type, ChunkedContentProvider p,
                                            ContentProviderReleaser r) {
  headers.erase("Content-Type");
  headers.emplace("Content-Type", std::string(content_type));
  chunked_provider = std::move(p);
  releaser = std::move(r);
}

std::string decode_url(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: "%41" becomes "A" (4 * 16 + 1 = 65), while a cut-off
    // "%4" or a malformed "%zz" is kept as it stands. A decoded "%2B" stays a plus, as it skips
    // the plus rule below.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

Result<FormParts, std::string> parse_multipart(std::string_view content_type, std::string_view body) {
  std::string boundary = header_parameter(content_type, "boundary");
  // An empty boundary would make the delimiter a bare "--", which ordinary content can hold.
  if (boundary.empty() || boundary.size() > 200) return err("multipart form without a usable boundary");
  const std::string delimiter = "--" + boundary;
  FormParts parts;
  size_t at = body.find(delimiter);
  if (at == std::string_view::npos) return err("multipart form without its first boundary");
  at += delimiter.size();
  while (true) {
    // Here `at` is just past a delimiter: "--" ends the form, a line break opens another part. It
    // is at most the body's size, where substr gives an empty view and the next check fails the
    // form.
    if (body.substr(at, 2) == "--") return parts;
    if (body.substr(at, 2) != "\r\n") return err("multipart boundary not followed by a line break");
    at += 2;
    size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return err("multipart part without the end of its headers");
    std::string_view head = body.substr(at, head_end - at);
    size_t content_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the content, so a part's
    // own trailing line break survives and an empty part has next equal to content_start.
    size_t next = body.find("\r\n" + delimiter, content_start);
    if (next == std::string_view::npos) return err("multipart form without its closing boundary");
    FormPart part;
    part.content = std::string(body.substr(content_start, next - content_start));
    size_t line_start = 0;
    while (line_start <= head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      std::string_view line = head.substr(line_start, line_end == std::string_view::npos ? head.npos
                                                                                           : line_end - line_start);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "Content-Disposition")) {
          part.name = header_parameter(value, "name");
          part.filename = header_parameter(value, "filename");
        } else if (iequals(name, "Content-Type")) {
          part.content_type = std::string(value);
        }
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 2;
    }
    // Copied before the part is moved from in the same call.
    std::string key = part.name;
    parts.emplace(std::move(key), std::move(part));
    at = next + 2 + delimiter.size();
  }
}

// With a cap of 0 the connection answers 413 to a body sent with these methods; a request without
// a body goes to its handler before the cap is asked for.
size_t default_body_cap(const Request& head) {
  const std::string& m = head.method;
  if (m == "GET" || m == "HEAD" || m == "DELETE" || m == "OPTIONS") return 0;
  return kDefaultBodyCap;
}

}  // namespace kw::http
