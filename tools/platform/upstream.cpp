/*
 * Sends one chat request with libcurl and streams the reply to the caller's callback while the
 * transfer runs. The call blocks until the reply ends, the callback stops it or a timeout strikes.
 * Each call has its own handle and header list, freed on every return path.
 */
#include "upstream.h"

#include <curl/curl.h>

#include <memory>

namespace kw::platform_server {

namespace {

struct Transfer {
  CURL* curl = nullptr;
  const std::function<bool(long, std::string_view)>* on_data = nullptr;
};

// Curl calls this during curl_easy_perform. The status is read anew for each piece, so the
// callback can tell an error body from a normal stream.
size_t write_piece(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // Returning less than was given makes curl stop with CURLE_WRITE_ERROR.
  return (*t->on_data)(status, std::string_view(data, size * count)) ? size * count : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A base ending in "/v1//" becomes "/v1", so the joined path has a single slash.
std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

Result<long, std::string> post_chat_completions(const std::string& base, const std::string& key,
                                                const std::string& body,
                                                const std::function<bool(long, std::string_view)>& on_data) {
  // Runs once per process, also with concurrent callers; a failure is remembered for later calls.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return err(std::string("curl 初始化失败"));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return err(std::string("curl 初始化失败"));
  std::unique_ptr<curl_slist, ListDeleter> headers;
  // Appending returns the list's head, so ownership is released first and taken back after.
  auto add = [&](const std::string& h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
  add("Content-Type: application/json");
  add("Accept: text/event-stream, application/json");
  if (!key.empty()) add("Authorization: Bearer " + key);
  std::string url = trimmed_base(base) + "/chat/completions";
  Transfer t{curl.get(), &on_data};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  // Curl does not copy the body, which must outlive the transfer.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_piece);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 15L);
  // A stream that goes silent for two minutes is dead.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode code = curl_easy_perform(curl.get());
  // A write error here means the callback stopped reading, which counts as success. HTTP errors
  // such as 500 also come back as a status.
  if (code != CURLE_OK && code != CURLE_WRITE_ERROR) return err(std::string(curl_easy_strerror(code)));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace kw::platform_server
