// What the three places that hand out stored files (the serve host's asset
// route, the window's asset scheme, the backend's file route) send with a
// file, by the type it was stated or guessed to have: never a type a browser
// runs as a page, and always a sandbox and no sniffing.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "http/stored_file.h"

namespace kw::testing {
namespace {

TEST(StoredFile, NoTypeRunsAsAPageAndPreviewsKeepTheirs) {
  struct Row {
    const char* stated;
    const char* sent;
    bool attachment = false;
  } rows[] = {
      {"image/png", "image/png"},
      {"IMAGE/JPEG; charset=binary", "image/jpeg"},
      {"image/webp", "image/webp"},
      {"application/pdf", "application/pdf"},
      {"audio/mpeg", "audio/mpeg"},
      {"video/mp4", "video/mp4"},
      {"text/plain; charset=utf-8", "text/plain"},
      // An <img> shows an SVG and runs none of its script; opened alone it is saved.
      {"image/svg+xml", "image/svg+xml", true},
      {"text/html; charset=utf-8", "application/octet-stream"},
      {"application/xhtml+xml", "application/octet-stream"},
      {"text/xml", "application/octet-stream"},
      {"application/xml", "application/octet-stream"},
      {"text/javascript; charset=utf-8", "application/octet-stream"},
      {"text/css", "application/octet-stream"},
      {"text/markdown; charset=utf-8", "application/octet-stream"},
      {"application/json", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"image/png\r\nX-Injected: 1", "application/octet-stream"},
      {"image/png/evil", "application/octet-stream"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stated);
    http::StoredFileReply reply = http::stored_file_reply(row.stated);
    EXPECT_EQ(reply.content_type, row.sent);
    std::multimap<std::string, std::string> headers(reply.headers.begin(), reply.headers.end());
    EXPECT_EQ(headers.count("Content-Security-Policy"), 1u);
    EXPECT_EQ(headers.find("Content-Security-Policy")->second, "sandbox");
    EXPECT_EQ(headers.count("X-Content-Type-Options"), 1u);
    EXPECT_EQ(headers.find("X-Content-Type-Options")->second, "nosniff");
    EXPECT_EQ(headers.count("Content-Disposition"), row.attachment ? 1u : 0u);
    if (row.attachment) EXPECT_EQ(headers.find("Content-Disposition")->second, "attachment");
  }
}

}  // namespace
}  // namespace kw::testing
