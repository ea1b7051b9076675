/*
 * Serves the embedded UI from a sorted in-memory table and resolves local files for the asset
 * protocol. The table is built from the generated raw entries on first use and then shared; a
 * lookup yields an entry that still holds Brotli data, which the decoder expands into a new string
 * on each call. Content types come from the key's extension alone, and the local file check works
 * on the disk, apart from the table.
 */
#include "shell/assets.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <memory>
#include <utility>

#include <brotli/decode.h>

#include "shell/assets_table.h"

namespace kw::shell {

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  // The binary search needs entries_ sorted by key. It stops at the first key not less than the
  // wanted one, which may be a different key, hence the equality test. The result points into the
  // table and is valid only as long as the table is.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  return (it != entries_.end() && it->key == key) ? &*it : nullptr;
}

namespace {

AssetTable build_embedded_table() {
  std::vector<EmbeddedAsset> entries;
  entries.reserve(generated::kRawAssetCount);
  for (size_t i = 0; i < generated::kRawAssetCount; ++i) {
    const auto& raw = generated::kRawAssets[i];
    // Key and bytes are views of the generated arrays; nothing is copied.
    entries.push_back({raw.key, {raw.begin, static_cast<size_t>(raw.end - raw.begin)}});
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return AssetTable(std::move(entries));
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

const AssetTable& embedded_assets() {
  // Initialised once even when threads race to the first call, and kept until the program exits,
  // so contexts may hold its address.
  static const AssetTable table = build_embedded_table();
  return table;
}

Result<std::string, std::string> decode_asset(const EmbeddedAsset& asset) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return err(std::string("brotli: out of memory"));
  size_t available_in = asset.compressed.size();
  const uint8_t* next_in = asset.compressed.data();
  std::string out;
  std::array<uint8_t, 64 * 1024> buffer;
  for (;;) {
    size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    auto rc = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Append before looking at the result code, because the final pass can deliver bytes together
    // with success. The buffer is reused from its start each pass, while the input position
    // carries over.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return err("brotli: bytes after the end of the stream in " + std::string(asset.key));
      return out;
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered from the start, so a request for more means the stored stream
    // ends early.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return err("brotli: truncated stream in " + std::string(asset.key));
    return err("brotli: " + std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))) + " in " +
               std::string(asset.key));
  }
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".pdf", "application/pdf"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".wav", "audio/wav"},
  }};
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension, whereas
  // "/img/A.JPG" gives ".jpg" after lowering.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(key.substr(dot));
  // tolower is undefined for negative values other than EOF, which a plain char of a non-ASCII
  // byte can be.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

Result<std::filesystem::path, std::string> asset_file_in_scope(const std::filesystem::path& scope_root,
                                                               std::string_view requested) {
  namespace fs = std::filesystem;
  fs::path wanted(requested);
  if (!wanted.is_absolute()) return err(std::string("outside the asset scope"));
  std::error_code ec;
  fs::path root = fs::canonical(scope_root, ec);
  if (ec) return err(std::string("outside the asset scope"));
  // Both paths are made canonical, so links and ".." are resolved before the comparison; a missing
  // file fails here.
  fs::path file = fs::canonical(wanted, ec);
  if (ec || !fs::is_regular_file(file, ec)) return err(std::string("not found"));
  // Comparing whole components rather than characters keeps "/data-old/x" out of "/data". For
  // "/data/a/b.png" the root runs out first, with file_it at "a", and the file is accepted.
  auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (root_end != root.end() || file_it == file.end()) return err(std::string("outside the asset scope"));
  return file;
}

}  // namespace kw::shell
