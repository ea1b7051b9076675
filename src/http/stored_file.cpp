/*
 * Chooses the headers for a stored file and streams it from disk. The stated type is first reduced
 * to a bare lower-case media type, then matched against a list of types that may be kept; what
 * fails either step is sent as opaque bytes. send_stored_file applies that choice to a Response
 * and leaves the reading to a content provider, which runs after it has returned.
 */
#include "http/stored_file.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <vector>

namespace kw::http {

namespace {

constexpr std::string_view kOpaque = "application/octet-stream";

// The type without its parameters, in lower case; empty when it holds
// anything but the characters a media type is made of.
std::string essence_of(std::string_view type) {
  // Without a ';' find gives npos and the whole text stays. "Text/HTML; charset=utf-8" ends up as
  // "text/html".
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string out;
  out.reserve(type.size());
  for (char c : type) {
    bool usable = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '+' || c == '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (!usable) return {};
    out += c;
  }
  // Exactly one slash is required: "text" and "a/b/c" both give an empty string, which is_passive
  // refuses.
  return std::count(out.begin(), out.end(), '/') == 1 ? out : std::string();
}

// Types a browser shows without running anything in them.
bool is_passive(std::string_view essence) {
  static constexpr std::array<std::string_view, 10> kPassive{
      "image/png", "image/jpeg", "image/gif",       "image/webp", "image/bmp",
      "image/avif", "image/x-icon", "application/pdf", "text/plain", "image/vnd.microsoft.icon"};
  if (std::find(kPassive.begin(), kPassive.end(), essence) != kPassive.end()) return true;
  return essence.starts_with("audio/") || essence.starts_with("video/");
}

}  // namespace

StoredFileReply stored_file_reply(std::string_view type) {
  StoredFileReply reply;
  std::string essence = essence_of(type);
  reply.headers = {{"Content-Security-Policy", "sandbox"}, {"X-Content-Type-Options", "nosniff"}};
  if (essence == "image/svg+xml") {
    reply.content_type = essence;
    reply.headers.emplace_back("Content-Disposition", "attachment");
  } else {
    reply.content_type = is_passive(essence) ? essence : std::string(kOpaque);
  }
  return reply;
}

bool send_stored_file(Response& res, const std::filesystem::path& path, std::string_view type) {
  std::error_code ec;
  // Only a regular file has a size; anything else (a pipe would block the
  // open) is refused before it is opened.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return false;
  // Shared because std::function needs a copyable callable and a stream is not one; the provider's
  // copy keeps the file open after this function returns.
  auto stream = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*stream) return false;
  StoredFileReply reply = stored_file_reply(type);
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  res.set_content_provider(static_cast<size_t>(size), reply.content_type,
                           [stream](size_t offset, size_t length, DataSink& sink) {
                             // At most 64 KiB a call: a file of 150000 bytes goes out as 65536,
                             // 65536 and 18928.
                             std::vector<char> buffer(std::min<size_t>(length, 64 * 1024));
                             stream->seekg(static_cast<std::streamoff>(offset));
                             stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                             auto got = static_cast<size_t>(stream->gcount());
                             // A file that shrank after its size was taken reads 0 bytes at its
                             // new end, and false then aborts the reply instead of calling again
                             // without progress.
                             return got > 0 && sink.write(buffer.data(), got);
                           });
  return true;
}

}  // namespace kw::http
