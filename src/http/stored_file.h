// What an answer that carries a stored file sends with it. The serve host's
// asset route, the window's asset scheme and the companion backend's file
// route hand out files someone else wrote (an attachment mailed to the
// person is enough), so none of them may run as one of the program's pages:
// a script in an SVG or HTML file opened at our origin could call every
// command. Every such answer is inert: a sandbox policy (no script, an
// opaque origin), no sniffing, and never a type a browser runs as a page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/server.h"

namespace kw::http {

struct StoredFileReply {
  std::string content_type;
  // Sent besides Content-Type.
  std::vector<std::pair<std::string, std::string>> headers;
};

// How to send a stored file whose stated or guessed media type is `type`:
// images (but SVG), audio, video, PDF and plain text keep their type so
// that the page still shows them; an SVG keeps its type too (an <img>
// shows it and runs none of its script) but is sent as an attachment, so
// that opened on its own it is saved rather than shown; any other type
// (HTML, XML, XHTML, scripts, unknown ones) goes as
// application/octet-stream. Every one is sent with a sandbox policy and
// no sniffing, which keep an SVG or a mislabelled file opened on its own
// from running script; an <img>, <audio>, <video> or fetch of the page is
// not held back by either.
StoredFileReply stored_file_reply(std::string_view type);

// Answers with the regular file at `path` (one the caller may hand out)
// as a stored file of type `type`, read as the client takes it; false when
// it is no regular file or cannot be opened, with `res` left as it was.
bool send_stored_file(Response& res, const std::filesystem::path& path, std::string_view type);

}  // namespace kw::http
