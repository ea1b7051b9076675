// A read-only ZIP archive with every entry inflated under a size cap, so
// that a small archive cannot expand into unbounded memory, and every read
// of one archive counted against one budget, so that parts named many
// times over cannot turn a small file into unbounded work.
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
// A part read whole is held whole: its cap is lower than a streamed one's.
inline constexpr std::uint64_t kMaxWholeEntryBytes = 64ull * 1024 * 1024;
// What all the reads of one archive may inflate together: the entry cap,
// or for a large archive this many times its size (real packages inflate
// to a few times their size; a small hostile one to a thousand times).
inline constexpr std::uint64_t kInflateBudgetPerArchiveByte = 32;

// The bytes inflated so far from one archive, against its budget.
struct InflateBudget {
  std::uint64_t limit;
  std::uint64_t used = 0;
  std::uint64_t left() const { return used >= limit ? 0 : limit - used; }
  // The error text once a read that may inflate `cap` bytes went past one
  // of the two bounds.
  std::string exceeded(std::uint64_t cap) const;
};

// One entry being inflated; fails once more than the cap has come out.
class ZipEntryStream : public ByteSource {
 public:
  ZipEntryStream(zip_file_t* file, std::uint64_t declared_size, std::uint64_t cap, InflateBudget& budget)
      : file_(file), declared_size_(declared_size), cap_(cap), budget_(budget) {}
  ZipEntryStream(const ZipEntryStream&) = delete;
  ZipEntryStream& operator=(const ZipEntryStream&) = delete;
  ~ZipEntryStream() override;
  kw::Result<std::size_t, std::string> read(char* out, std::size_t size) override;
  // The entry's uncompressed size as its header states it.
  std::uint64_t declared_size() const override { return declared_size_; }

 private:
  zip_file_t* file_;
  std::uint64_t declared_size_;
  std::uint64_t cap_;
  InflateBudget& budget_;
  std::uint64_t total_ = 0;
};

class ZipArchive {
 public:
  // Takes the descriptor over on success.
  static kw::Result<ZipArchive, std::string> open_file(FileDescriptor& file);
  // The bytes must outlive the archive. `min_budget` is the least the
  // archive's reads may inflate together (tests choose a small one).
  static kw::Result<ZipArchive, std::string> open_bytes(std::string_view bytes,
                                                        std::uint64_t min_budget = kMaxInflatedEntryBytes);

  ZipArchive(ZipArchive&& other) noexcept : zip_(other.zip_), budget_(std::move(other.budget_)) { other.zip_ = nullptr; }
  ZipArchive& operator=(ZipArchive&&) = delete;
  ZipArchive(const ZipArchive&) = delete;
  ~ZipArchive();

  std::uint64_t entry_count() const;
  // The entry's name when its content can be read (a supported, unencrypted
  // compression method); none otherwise.
  std::optional<std::string> readable_entry_name(std::uint64_t index) const;
  std::optional<std::uint64_t> locate(std::string_view name) const;
  kw::Result<std::string, std::string> read(std::uint64_t index, std::uint64_t cap = kMaxWholeEntryBytes) const;
  kw::Result<std::string, std::string> read(std::string_view name) const;
  kw::Result<std::unique_ptr<ZipEntryStream>, std::string> open_stream(std::string_view name) const;
  kw::Result<std::unique_ptr<ZipEntryStream>, std::string> open_stream(std::uint64_t index) const;

 private:
  ZipArchive(zip_t* zip, std::uint64_t archive_bytes, std::uint64_t min_budget = kMaxInflatedEntryBytes);
  std::string last_error() const;

  zip_t* zip_;
  // Reads are const; the budget they draw on lives apart, so that streams
  // keep it across a move of the archive.
  std::unique_ptr<InflateBudget> budget_;
};

}  // namespace kw::docparse
