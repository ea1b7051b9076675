// A read-only ZIP archive with every entry inflated under a size cap, so
// that a small archive cannot expand into unbounded memory.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "byte_source.h"
#include "common/result.h"
#include "file_io.h"

namespace kw::docparse {

inline constexpr std::uint64_t kMaxInflatedEntryBytes = 256ull * 1024 * 1024;

// One entry being inflated; fails once more than the cap has come out.
class ZipEntryStream : public ByteSource {
 public:
  ZipEntryStream(zip_file_t* file, std::uint64_t cap) : file_(file), cap_(cap) {}
  ZipEntryStream(const ZipEntryStream&) = delete;
  ZipEntryStream& operator=(const ZipEntryStream&) = delete;
  ~ZipEntryStream() override;
  kw::Result<std::size_t, std::string> read(char* out, std::size_t size) override;

 private:
  zip_file_t* file_;
  std::uint64_t cap_;
  std::uint64_t total_ = 0;
};

class ZipArchive {
 public:
  // Takes the descriptor over on success.
  static kw::Result<ZipArchive, std::string> open_file(FileDescriptor& file);
  // The bytes must outlive the archive.
  static kw::Result<ZipArchive, std::string> open_bytes(std::string_view bytes);

  ZipArchive(ZipArchive&& other) noexcept : zip_(other.zip_) { other.zip_ = nullptr; }
  ZipArchive& operator=(ZipArchive&&) = delete;
  ZipArchive(const ZipArchive&) = delete;
  ~ZipArchive();

  std::uint64_t entry_count() const;
  // The entry's name when its content can be read (a supported, unencrypted
  // compression method); none otherwise.
  std::optional<std::string> readable_entry_name(std::uint64_t index) const;
  std::optional<std::uint64_t> locate(std::string_view name) const;
  kw::Result<std::string, std::string> read(std::uint64_t index,
                                            std::uint64_t cap = kMaxInflatedEntryBytes) const;
  kw::Result<std::string, std::string> read(std::string_view name) const;
  kw::Result<std::unique_ptr<ZipEntryStream>, std::string> open_stream(std::string_view name) const;
  kw::Result<std::unique_ptr<ZipEntryStream>, std::string> open_stream(std::uint64_t index) const;

 private:
  explicit ZipArchive(zip_t* zip) : zip_(zip) {}
  std::string last_error() const;

  zip_t* zip_;
};

}  // namespace kw::docparse
