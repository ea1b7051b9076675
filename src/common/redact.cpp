#include "common/redact.h"

#include <cctype>

namespace kw {

namespace {

// A short key would blot out ordinary words; real keys are long.
constexpr size_t kShortestKey = 6;

bool token_char(char c) { return c != '"' && c != '\'' && c != ',' && !std::isspace(static_cast<unsigned char>(c)); }

bool bearer_at(std::string_view text, size_t at) {
  static constexpr std::string_view kWord = "bearer";
  if (at + kWord.size() >= text.size()) return false;
  for (size_t i = 0; i < kWord.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != kWord[i]) return false;
  }
  return at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
}

}  // namespace

std::string redact_secrets(std::string text, std::string_view api_key) {
  if (api_key.size() >= kShortestKey) {
    for (size_t at = text.find(api_key); at != std::string::npos; at = text.find(api_key, at + 3)) {
      text.replace(at, api_key.size(), "***");
    }
  }
  for (size_t at = 0; at < text.size(); ++at) {
    if (!bearer_at(text, at)) continue;
    size_t start = at + 6;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    if (start == at + 6) continue;
    size_t end = start;
    while (end < text.size() && token_char(text[end])) ++end;
    if (end == start || std::string_view(text).substr(start, end - start) == "***") continue;
    text.replace(start, end - start, "***");
    at = start + 2;
  }
  return text;
}

}  // namespace kw
