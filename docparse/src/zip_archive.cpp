/*
 * Opens a zip archive from a file or from bytes through libzip and inflates its entries, whole
 * with read() or piece by piece through a ZipEntryStream. Two limits hold for the output: a cap
 * for one entry and an InflateBudget for the archive, set from its size at opening. A declared
 * size serves to refuse an entry early, while the bytes that really inflate are counted against
 * both. stop_requested() is asked between steps, so that a long read can break off.
 */
#include "zip_archive.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "common/zip_package.h"
#include "stop.h"

namespace kw::docparse {
namespace {

constexpr std::size_t kInflateStep = 1 << 20;

std::string error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string too_large(std::uint64_t cap) { return fmt::format("entry inflates to more than {} bytes", cap); }

}  // namespace

// Names the limit that was the tighter one: the entry's cap when the budget still had room for it,
// else the budget. With cap 100 and 40 left, the text speaks of the document.
std::string InflateBudget::exceeded(std::uint64_t cap) const {
  if (left() >= cap) return too_large(cap);
  return fmt::format("the document inflates to more than {} bytes in all", limit);
}

// The budget grows with the archive, and min_budget is its floor. It lives on the heap, so its
// address stays the same when the archive object is moved.
ZipArchive::ZipArchive(zip_t* zip, std::uint64_t archive_bytes, std::uint64_t min_budget)
    : zip_(zip),
      budget_(std::make_unique<InflateBudget>(
          InflateBudget{std::max(min_budget, archive_bytes * kInflateBudgetPerArchiveByte)})) {}

kw::Result<ZipArchive, std::string> ZipArchive::open_file(FileDescriptor& file) {
  int code = 0;
  struct stat st {};
  // When fstat fails the size counts as 0, and the floor alone sets the budget.
  std::uint64_t size = ::fstat(file.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  zip_t* zip = zip_fdopen(file.get(), zip_package_open_flags(false), &code);
  if (!zip) return kw::err(error_text(code));
  // Once zip_fdopen() succeeds, libzip owns the descriptor and closes it; before that, `file` has
  // to keep it.
  file.release();
  return ZipArchive(zip, size);
}

kw::Result<ZipArchive, std::string> ZipArchive::open_bytes(std::string_view bytes, std::uint64_t min_budget) {
  zip_error_t error;
  zip_error_init(&error);
  // With 0 as the third argument libzip does not free the buffer. It does not copy it either, so
  // `bytes` must outlive the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return kw::err(std::move(text));
  }
  zip_t* zip = zip_open_from_source(source, zip_package_open_flags(false), &error);
  if (!zip) {
    // A failed open leaves the source with the caller, a successful one takes it over.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return kw::err(std::move(text));
  }
  zip_error_fini(&error);
  return ZipArchive(zip, bytes.size(), min_budget);
}

ZipArchive::~ZipArchive() {
  // zip_discard() closes the archive without writing anything back, unlike zip_close().
  if (zip_) zip_discard(zip_);
}

std::string ZipArchive::last_error() const { return zip_error_strerror(zip_get_error(zip_)); }

std::uint64_t ZipArchive::entry_count() const {
  zip_int64_t n = zip_get_num_entries(zip_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<std::string> ZipArchive::readable_entry_name(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) return std::nullopt;
  // A method that libzip does not report is no ground for refusal here; a missing name is.
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) return std::nullopt;
  if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0)) {
    return std::nullopt;
  }
  return std::string(st.name);
}

std::optional<std::uint64_t> ZipArchive::locate(std::string_view name) const {
  zip_int64_t index = zip_name_locate(zip_, std::string(name).c_str(), 0);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

kw::Result<std::string, std::string> ZipArchive::read(std::uint64_t index, std::uint64_t cap) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, 0, &st) != 0) return kw::err(last_error());
  InflateBudget& budget = *budget_;
  const std::uint64_t limit = std::min(cap, budget.left());
  if ((st.valid & ZIP_STAT_SIZE) && st.size > limit) return kw::err(budget.exceeded(cap));
  std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(zip_, index, 0));
  if (!file) return kw::err(last_error());
  // Inflate straight into the result. The declared size is only a claim:
  // a one-byte probe at the end tells whether more follows, and the cap
  // holds for what actually inflates. Nor is more than a step held for it
  // before the bytes arrive.
  std::string content((st.valid & ZIP_STAT_SIZE) ? static_cast<std::size_t>(std::min<std::uint64_t>(st.size, kInflateStep)) : 0, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      char probe;
      zip_int64_t n = zip_fread(file.get(), &probe, 1);
      if (n < 0) return kw::err(std::string(zip_error_strerror(zip_file_get_error(file.get()))));
      if (n == 0) break;
      if (used + 1 > limit) {
        // The text is made before the charge, since a smaller rest of the budget could make
        // exceeded() name the wrong limit.
        std::string text = budget.exceeded(cap);
        budget.used += used;
        return kw::err(std::move(text));
      }
      // The probe has shown that more follows, so the buffer grows to 64 KiB or to double, up to
      // `limit`: without a declared size it goes 0, 65536, 131072. The check above leaves `used`
      // below `limit`, so the probe byte has room.
      content.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::max<std::size_t>(used * 2, 1 << 16))));
      content[used++] = probe;
      continue;
    }
    // In steps, so that a stopped parse (stop.h) need not inflate the rest.
    if (stop_requested()) return kw::err(std::string(kParseStoppedText));
    zip_int64_t n = zip_fread(file.get(), content.data() + used, std::min(content.size() - used, kInflateStep));
    if (n < 0) return kw::err(std::string(zip_error_strerror(zip_file_get_error(file.get()))));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  budget.used += used;
  content.resize(used);
  return content;
}

ZipEntryStream::~ZipEntryStream() { zip_fclose(file_); }

kw::Result<std::size_t, std::string> ZipEntryStream::read(char* out, std::size_t size) {
  if (stop_requested()) return kw::err(std::string(kParseStoppedText));
  zip_int64_t n = zip_fread(file_, out, size);
  if (n < 0) return kw::err(std::string(zip_error_strerror(zip_file_get_error(file_))));
  // Bytes are counted after they are inflated, so `out` may already be filled when an error comes
  // back: with cap 100 and 90 read, a read of 20 makes total_ 110 and fails.
  total_ += static_cast<std::uint64_t>(n);
  budget_.used += static_cast<std::uint64_t>(n);
  if (total_ > cap_) return kw::err(too_large(cap_));
  if (budget_.used > budget_.limit) return kw::err(budget_.exceeded(std::numeric_limits<std::uint64_t>::max()));
  return static_cast<std::size_t>(n);
}

kw::Result<std::unique_ptr<ZipEntryStream>, std::string> ZipArchive::open_stream(std::string_view name) const {
  auto index = locate(name);
  if (!index) return kw::err(fmt::format("entry {} not found in archive", name));
  return open_stream(*index);
}

kw::Result<std::unique_ptr<ZipEntryStream>, std::string> ZipArchive::open_stream(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, 0, &st) != 0) return kw::err(last_error());
  // An entry without a declared size passes here and is held to the limits by the stream's own
  // counts.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > std::min(kMaxInflatedEntryBytes, budget_->left())) {
    return kw::err(budget_->exceeded(kMaxInflatedEntryBytes));
  }
  zip_file_t* file = zip_fopen_index(zip_, index, 0);
  if (!file) return kw::err(last_error());
  std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  return std::make_unique<ZipEntryStream>(file, declared, kMaxInflatedEntryBytes, *budget_);
}

kw::Result<std::string, std::string> ZipArchive::read(std::string_view name) const {
  auto index = locate(name);
  if (!index) return kw::err(fmt::format("entry {} not found in archive", name));
  return read(*index);
}

}  // namespace kw::docparse
