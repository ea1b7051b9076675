/*
 * Holds an office package as a zip archive in memory and finds its parts by name, content type and
 * relationship. open() reads the file into a libzip source, then loads the content types and
 * follows the root relationships to the main part. Changes go through put() into replaced_, which
 * has_part() and read() consult before the archive. save() has build_archive() deflate the
 * replaced parts and close the archive into the same source, then writes the result over the file.
 * Closing clears zip_, so a package can be built once and its unreplaced parts cannot be read
 * afterwards.
 */
#include "package.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <thread>
#include <memory>

#include <fmt/format.h>
#include <pugixml.hpp>
#include <zlib.h>

#include "atomic_file.h"
#include "common/unique_fd.h"
#include "common/zip_package.h"
#include "xml.h"

namespace kw::docwright {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContentTypesPart = "[Content_Types].xml";
constexpr std::string_view kRelationshipsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kContentTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string zip_text(zip_error_t* error) { return zip_error_strerror(error); }

// The file's bytes in memory from malloc, as libzip's buffer source takes
// them over.
struct FreeBytes {
  // Memory from malloc must go back through free, whether libzip does it or this deleter does.
  void operator()(char* p) const { std::free(p); }
};
struct FileBytes {
  std::unique_ptr<char, FreeBytes> data;
  size_t size = 0;
};

// The checks use fstat on the open descriptor, so they concern the very file that is then read,
// even if the path is replaced meanwhile. The size limit is applied before memory is allocated.
Result<FileBytes, std::string> read_whole_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return err(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return err(fmt::format("cannot open {}: not a regular file", path.string()));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPackageBytes) {
    return err(fmt::format("{} is larger than {} bytes", path.string(), kMaxPackageBytes));
  }
  FileBytes bytes;
  size_t capacity = static_cast<size_t>(st.st_size);
  // malloc(0) may return null, which would look like running out of memory, so an empty file asks
  // for one byte.
  bytes.data.reset(static_cast<char*>(std::malloc(capacity ? capacity : 1)));
  if (!bytes.data) return err(fmt::format("cannot read {}: out of memory", path.string()));
  while (bytes.size < capacity) {
    ssize_t n = ::read(fd.get(), bytes.data.get() + bytes.size, capacity - bytes.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    // The file shrank after fstat; size then holds what was really read. Bytes added after fstat
    // are not read.
    if (n == 0) break;
    bytes.size += static_cast<size_t>(n);
  }
  return bytes;
}

// "a/b/../c" -> "a/c"; a target that climbs above the root stays at it.
std::string normalize(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The loop also runs with start equal to the size, so the empty text and a trailing slash end in
  // an empty segment, which is dropped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

// "word/document.xml" gives "word/_rels/document.xml.rels". An empty source stands for the package
// itself.
std::string rels_part_for(std::string_view source) {
  if (source.empty()) return "_rels/.rels";
  size_t slash = source.rfind('/');
  std::string folder = slash == std::string_view::npos ? "" : std::string(source.substr(0, slash + 1));
  std::string file(slash == std::string_view::npos ? source : source.substr(slash + 1));
  return folder + "_rels/" + file + ".rels";
}

// A target with a leading slash counts from the package root, others from the source's folder:
// "../media/a.png" seen from "word/document.xml" becomes "media/a.png". The result has no leading
// slash, as has_part() and read() expect.
std::string Package::resolve(std::string_view source, std::string_view target) {
  if (target.starts_with('/')) return normalize(target);
  size_t slash = source.rfind('/');
  std::string base = slash == std::string_view::npos ? "" : std::string(source.substr(0, slash + 1));
  return normalize(base + std::string(target));
}

// Both handles are nulled in the other object, so its destructor does not release what this one
// now owns.
Package::Package(Package&& other) noexcept
    : zip_(std::exchange(other.zip_, nullptr)),
      source_(std::exchange(other.source_, nullptr)),
      replaced_(std::move(other.replaced_)),
      main_part_(std::move(other.main_part_)),
      defaults_(std::move(other.defaults_)),
      overrides_(std::move(other.overrides_)) {}

Package::~Package() {
  // Discarding drops pending changes and the archive's own reference to the source. The reference
  // this object keeps is released separately below.
  if (zip_) zip_discard(zip_);
  if (source_) zip_source_free(source_);
}

// Gives a package with no parts, not even content types, so the caller must put() that part before
// add_override() can work. If libzip fails, zip_ stays null and build_archive() reports that the
// package is not open.
Package Package::empty() {
  Package p;
  zip_error_t error;
  zip_error_init(&error);
  p.source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (p.source_) {
    // An archive opened from a source takes over one reference. The second one keeps the source
    // alive past zip_close, so build_archive() can read the written bytes from it.
    zip_source_keep(p.source_);
    p.zip_ = zip_open_from_source(p.source_, ZIP_TRUNCATE, &error);
    // A failed open does not take its reference, so that one is released here and the other by the
    // destructor.
    if (!p.zip_) zip_source_free(p.source_);
  }
  zip_error_fini(&error);
  return p;
}

Result<Package, std::string> Package::open(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return err(std::move(bytes.error()));
  Package p;
  std::string invalid = fmt::format("{} is not a valid office package", path.string());
  zip_error_t error;
  zip_error_init(&error);
  // The source takes the bytes over: libzip frees them when it replaces the
  // buffer with the written archive or when the source goes.
  p.source_ = zip_source_buffer_create(bytes->data.get(), bytes->size, 1, &error);
  // Let go only once the source exists; if creating it failed, the unique_ptr still frees the
  // bytes.
  if (p.source_) bytes->data.release();
  if (!p.source_) {
    std::string text = zip_text(&error);
    zip_error_fini(&error);
    return err(fmt::format("{}: {}", invalid, text));
  }
  zip_source_keep(p.source_);
  p.zip_ = zip_open_from_source(p.source_, zip_package_open_flags(true), &error);
  if (!p.zip_) {
    zip_source_free(p.source_);
    std::string text = zip_text(&error);
    zip_error_fini(&error);
    return err(fmt::format("{}: {}", invalid, text));
  }
  zip_error_fini(&error);

  // Goes through the declared sizes of all entries before one is inflated, so an oversized part
  // fails the open even if no command would read it.
  zip_int64_t count = zip_get_num_entries(p.zip_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(p.zip_, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return err(fmt::format("{}: {}", invalid, zip_strerror(p.zip_)));
    }
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxPartBytes) {
      return err(fmt::format("{}: part {} inflates to {} bytes, more than the {} allowed", invalid,
                             st.name ? st.name : "?", st.size, kMaxPartBytes));
    }
  }
  if (auto loaded = p.load_content_types(); !loaded) return err(fmt::format("{}: {}", invalid, loaded.error()));
  auto rels = p.relationships("");
  if (!rels) return err(fmt::format("{}: {}", invalid, rels.error()));
  for (const Relationship& r : *rels) {
    // External targets lie outside the package and cannot be its main part. The first internal
    // relationship of either type wins.
    if (!r.external && (r.type == kRelOfficeDocument || r.type == kRelStrictOfficeDocument)) {
      p.main_part_ = resolve("", r.target);
      break;
    }
  }
  // The second test catches a relationship that points to a part the archive does not hold.
  if (p.main_part_.empty() || !p.has_part(p.main_part_)) {
    return err(fmt::format("{}: no main document part", invalid));
  }
  return p;
}

// Fills the two maps behind content_type(). Keys are lower-cased and override names lose their
// leading slash, so "/word/Document.xml" is stored as "word/document.xml". If an extension or a
// name is listed twice, the later entry wins.
Status Package::load_content_types() {
  if (!has_part(kContentTypesPart)) return err("no [Content_Types].xml part");
  auto text = read(kContentTypesPart);
  if (!text) return err(std::move(text.error()));
  pugi::xml_document doc;
  if (auto parsed = xml::parse(doc, *text, kContentTypesPart); !parsed) return parsed;
  for (pugi::xml_node n : doc.document_element().children()) {
    std::string_view local = xml::local_name(n);
    if (local == "Default") {
      defaults_[ascii_lower(n.attribute("Extension").value())] = n.attribute("ContentType").value();
    } else if (local == "Override") {
      std::string_view name = n.attribute("PartName").value();
      if (name.starts_with('/')) name.remove_prefix(1);
      overrides_[ascii_lower(name)] = n.attribute("ContentType").value();
    }
  }
  return {};
}

// The name must match exactly, case included, unlike in content_type(). The copy gives libzip the
// terminating zero that a string_view may lack.
bool Package::has_part(std::string_view name) const {
  if (replaced_.count(name)) return true;
  return zip_ && zip_name_locate(zip_, std::string(name).c_str(), 0) >= 0;
}

// Returns a copy of the part, preferring bytes given to put() over those in the archive.
Result<std::string, std::string> Package::read(std::string_view name) const {
  if (auto it = replaced_.find(name); it != replaced_.end()) return it->second;
  std::string n(name);
  zip_int64_t index = zip_ ? zip_name_locate(zip_, n.c_str(), 0) : -1;
  if (index < 0) return err(fmt::format("part {} is missing", n));
  zip_stat_t st;
  // An entry without a known size is refused, because both the limit and the buffer below depend
  // on it.
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return err(fmt::format("part {}: {}", n, zip_strerror(zip_)));
  }
  if (st.size > kMaxPartBytes) {
    return err(fmt::format("part {} inflates to {} bytes, more than the {} allowed", n, st.size, kMaxPartBytes));
  }
  // The unique_ptr closes the entry on the error returns as well.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0),
                                                         zip_fclose);
  if (!file) return err(fmt::format("part {}: {}", n, zip_strerror(zip_)));
  // One byte more than declared shows an entry that lies about its size.
  std::string out(static_cast<size_t>(st.size) + 1, '\0');
  size_t done = 0;
  while (done < out.size()) {
    zip_int64_t got = zip_fread(file.get(), out.data() + done, out.size() - done);
    if (got < 0) return err(fmt::format("part {}: {}", n, zip_file_strerror(file.get())));
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  // With 100 bytes declared the buffer holds 101, and a 101st byte arriving means the entry is
  // larger than it says. The buffer does not grow, so such an entry cannot use more memory than it
  // declared plus one byte.
  if (done > st.size) return err(fmt::format("part {} inflates past the size it declares", n));
  out.resize(done);
  return out;
}

// The bytes wait here until build_archive(); a second put() of the same name replaces the first.
// The content type is not touched, so a new part may also need add_override().
void Package::put(const std::string& name, std::string bytes) {
  replaced_[name] = std::move(bytes);
}

// An override for the exact name goes before the default for its extension: "word/media/A.PNG"
// without an override is looked up as "png". Empty text means no type is known, which
// add_relationship() relies on.
std::string Package::content_type(std::string_view name) const {
  std::string key = ascii_lower(name);
  if (auto it = overrides_.find(key); it != overrides_.end()) return it->second;
  size_t dot = key.rfind('.');
  if (dot != std::string::npos) {
    if (auto it = defaults_.find(key.substr(dot + 1)); it != defaults_.end()) return it->second;
  }
  return "";
}

// Needs a content types part that can be read and parsed; without one it returns with nothing
// changed. The XML and overrides_ are updated together, so content_type() gives the new type at
// once.
void Package::add_override(const std::string& name, std::string_view content_type) {
  auto text = read(kContentTypesPart);
  pugi::xml_document doc;
  if (!text || !xml::parse(doc, *text, kContentTypesPart)) return;
  pugi::xml_node root = doc.document_element();
  std::string prefix = xml::prefix_for(root, {kContentTypesNs}, "");
  // The new element takes the prefix found for the content types namespace: with "ct:" it becomes
  // "ct:Override".
  pugi::xml_node o = root.append_child((prefix + "Override").c_str());
  o.append_attribute("PartName") = ("/" + name).c_str();
  o.append_attribute("ContentType") = std::string(content_type).c_str();
  overrides_[ascii_lower(name)] = std::string(content_type);
  put(std::string(kContentTypesPart), xml::serialize(doc));
}

// The counterpart of resolve(). From "ppt/slides/slide1.xml" to "ppt/media/a.png" the shared part
// is "ppt/", the remaining "slides/" turns into one "../", and the result is "../media/a.png".
std::string Package::relative_target(std::string_view from_part, std::string_view to_part) {
  size_t slash = from_part.rfind('/');
  std::string_view from_dir = slash == std::string_view::npos ? "" : from_part.substr(0, slash + 1);
  size_t common = 0;
  for (size_t i = 0; i < from_dir.size() && i < to_part.size() && from_dir[i] == to_part[i]; ++i) {
    // Moves on at slashes only, so "word/" and "words/" do not count as sharing the folder "word".
    if (from_dir[i] == '/') common = i + 1;
  }
  std::string out;
  for (size_t i = common; i < from_dir.size(); ++i) {
    if (from_dir[i] == '/') out += "../";
  }
  return out + std::string(to_part.substr(common));
}

Result<std::vector<Relationship>, std::string> Package::relationships(std::string_view source) const {
  std::vector<Relationship> out;
  std::string part = rels_part_for(source);
  // A part without relationships normally has no such file, so this is an empty list and not an
  // error.
  if (!has_part(part)) return out;
  auto text = read(part);
  if (!text) return err(std::move(text.error()));
  pugi::xml_document doc;
  if (auto parsed = xml::parse(doc, *text, part); !parsed) return err(std::move(parsed.error()));
  for (pugi::xml_node n : doc.document_element().children()) {
    if (xml::local_name(n) != "Relationship") continue;
    // The target is kept as written in the XML; the caller passes it through resolve() to get a
    // part name.
    out.push_back(Relationship{n.attribute("Id").value(), n.attribute("Type").value(), n.attribute("Target").value(),
                               std::string_view(n.attribute("TargetMode").value()) == "External"});
  }
  return out;
}

// Adds a relationship to the source's relationships part, creating that part if needed, and
// returns the new id. The target is written as given, so the caller makes it relative beforehand,
// for instance with relative_target(). The error returns all come before the first put(), so a
// failed call leaves the package as it was.
Result<std::string, std::string> Package::add_relationship(std::string_view source, std::string_view type,
                                                           std::string_view target) {
  std::string part = rels_part_for(source);
  pugi::xml_document doc;
  if (has_part(part)) {
    auto text = read(part);
    if (!text) return err(std::move(text.error()));
    if (auto parsed = xml::parse(doc, *text, part); !parsed) return err(std::move(parsed.error()));
  } else {
    auto parsed = xml::parse(doc,
                             fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                         "<Relationships xmlns=\"{}\"/>",
                                         kRelationshipsNs),
                             part);
    if (!parsed) return err(std::move(parsed.error()));
    // A new relationships part needs a content type as well. One default for "rels" covers the
    // later ones, so this happens just while that extension has no type.
    if (content_type(part).empty()) {
      auto ct = read(kContentTypesPart);
      pugi::xml_document ct_doc;
      if (ct && xml::parse(ct_doc, *ct, kContentTypesPart)) {
        pugi::xml_node root = ct_doc.document_element();
        std::string prefix = xml::prefix_for(root, {kContentTypesNs}, "");
        pugi::xml_node d = root.prepend_child((prefix + "Default").c_str());
        d.append_attribute("Extension") = "rels";
        d.append_attribute("ContentType") = "application/vnd.openxmlformats-package.relationships+xml";
        defaults_["rels"] = "application/vnd.openxmlformats-package.relationships+xml";
        put(std::string(kContentTypesPart), xml::serialize(ct_doc));
      }
    }
  }
  pugi::xml_node root = doc.document_element();
  std::string prefix = xml::prefix_for(root, {kRelationshipsNs}, "");
  std::string id;
  // Takes the lowest free number: with rId1 and rId3 in use the new id is rId2.
  for (int n = 1;; ++n) {
    id = fmt::format("rId{}", n);
    bool taken = false;
    for (pugi::xml_node r : root.children()) {
      if (id == r.attribute("Id").value()) taken = true;
    }
    if (!taken) break;
  }
  pugi::xml_node r = root.append_child((prefix + "Relationship").c_str());
  r.append_attribute("Id") = id.c_str();
  r.append_attribute("Type") = std::string(type).c_str();
  r.append_attribute("Target") = std::string(target).c_str();
  put(part, xml::serialize(doc));
  return id;
}

namespace {

// A part deflated by us and handed to libzip as compressed data, which it
// then stores as it is (libzip alone would deflate at its slowest level,
// one part after another).
struct Deflated {
  std::string data;
  // Describes the data to libzip; the compression method in it marks the data as already deflated.
  zip_stat_t stat;
  // The read position, set back to zero whenever libzip opens the source.
  size_t offset = 0;
};

constexpr size_t kChunkBytes = 256 * 1024;
// Deflate can refer back at most 32 KiB, so a longer dictionary would bring nothing.
constexpr size_t kWindowBytes = 32 * 1024;

// Deflates one slice of a part as a piece of a single raw deflate stream:
// primed with the 32 KiB before it, ended on a byte boundary (or finished,
// for the last slice), so the pieces joined are one valid stream.
Result<std::string, std::string> deflate_slice(std::string_view whole, size_t begin, size_t end) {
  z_stream z{};
  // Negative window bits ask for a raw stream with no zlib header or checksum, the form a zip
  // entry holds.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return err("deflate failed");
  if (begin > 0) {
    size_t from = begin > kWindowBytes ? begin - kWindowBytes : 0;
    // The second slice starts at 262144 and is primed with bytes 229376 to 262143. The
    // decompressor has already produced those when it reaches this slice, so matches into them are
    // valid.
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(whole.data() + from), static_cast<uInt>(begin - from));
  }
  bool last = end == whole.size();
  std::string out(deflateBound(&z, end - begin) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(whole.data() + begin));
  z.avail_in = static_cast<uInt>(end - begin);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // A sync flush ends on a byte boundary without marking the stream as finished, so the next piece
  // can follow directly. Only the last slice may finish it, or a reader would stop early.
  int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Input left over means the output buffer was too small, and the piece would be incomplete.
  if (rc != (last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) return err("deflate failed");
  return out;
}

// Large parts are cut into slices deflated on a few threads; the stream is
// the same size, give or take a few bytes a slice, as deflating in one go.
Result<std::unique_ptr<Deflated>, std::string> deflate_part(const std::string& bytes) {
  auto out = std::make_unique<Deflated>();
  // Rounds up: 600000 bytes make 3 slices, the last one 75712 bytes long. An empty part still gets
  // one slice, since even empty data needs a finished stream.
  size_t slices = std::max<size_t>(1, (bytes.size() + kChunkBytes - 1) / kChunkBytes);
  // Sized before the threads start, so the slots stay in place and each slice is written to its
  // own without a lock.
  std::vector<Result<std::string, std::string>> pieces(slices, std::string());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment hands each index to one thread, so a thread that finishes early simply
    // takes the next slice.
    for (size_t i = next++; i < slices; i = next++) {
      pieces[i] = deflate_slice(bytes, i * kChunkBytes, std::min(bytes.size(), (i + 1) * kChunkBytes));
    }
  };
  // hardware_concurrency may return 0, hence the inner max. The calling thread works too, so 3
  // slices on 8 cores start two extra threads.
  size_t threads = std::min<size_t>({slices, 4, std::max(1u, std::thread::hardware_concurrency())});
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // The threads use this function's locals by reference, so they must have ended before the pieces
  // are read or the function returns.
  for (std::thread& t : pool) t.join();
  for (auto& piece : pieces) {
    if (!piece) return err(std::move(piece.error()));
    out->data += *piece;
  }
  zip_stat_init(&out->stat);
  out->stat.valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME;
  // The size and the CRC are those of the original bytes, while comp_size is that of the deflated
  // data. libzip takes these values from here because it does not compress the part itself.
  out->stat.size = bytes.size();
  out->stat.comp_size = out->data.size();
  out->stat.comp_method = ZIP_CM_DEFLATE;
  out->stat.crc = static_cast<zip_uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  out->stat.mtime = std::time(nullptr);
  return out;
}

// The callback through which libzip reads a Deflated. It owns the object from the moment the
// source is created, and the free command deletes it.
zip_int64_t serve_deflated(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* d = static_cast<Deflated*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      d->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // At the end of the data this gives 0, which libzip takes as the end of the source.
      size_t n = std::min<size_t>(len, d->data.size() - d->offset);
      std::memcpy(data, d->data.data() + d->offset, n);
      d->offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT:
      if (len < sizeof(zip_stat_t)) return -1;
      std::memcpy(data, &d->stat, sizeof(zip_stat_t));
      return sizeof(zip_stat_t);
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(nullptr, data, len);
    case ZIP_SOURCE_FREE:
      delete d;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The list of commands has no fixed length and is ended by -1.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

}  // namespace

// Replaces or adds an entry for each part in replaced_, has libzip write the archive into memory
// and returns its bytes. libzip reads the new sources only in zip_close, which is why the deflated
// data lives on the heap beyond its turn of the loop.
Result<std::string, std::string> Package::build_archive() {
  if (!zip_) return err("the package is not open");
  for (auto& [name, bytes] : replaced_) {
    auto deflated = deflate_part(bytes);
    if (!deflated) return err(fmt::format("part {}: {}", name, deflated.error()));
    Deflated* d = deflated->release();
    zip_source_t* s = zip_source_function(zip_, serve_deflated, d);
    if (!s) {
      // Without a source there is no callback to free the data, so it is deleted by hand. Further
      // down, zip_source_free does that through the free command.
      delete d;
      return err(fmt::format("part {}: {}", name, zip_strerror(zip_)));
    }
    zip_int64_t index = zip_name_locate(zip_, name.c_str(), 0);
    if (index >= 0) {
      // Libzip takes over the source when this call or zip_file_add succeeds; after a failure it
      // still belongs to this function.
      if (zip_file_replace(zip_, static_cast<zip_uint64_t>(index), s, 0) != 0) {
        zip_source_free(s);
        return err(fmt::format("part {}: {}", name, zip_strerror(zip_)));
      }
    } else if (zip_file_add(zip_, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(s);
      return err(fmt::format("part {}: {}", name, zip_strerror(zip_)));
    }
  }
  if (zip_close(zip_) != 0) return err(fmt::format("writing the package failed: {}", zip_strerror(zip_)));
  // A successful close has freed the archive, so the destructor must not discard it. After a
  // failed one zip_ is still valid and is left to the destructor.
  zip_ = nullptr;

  // The source now holds the written archive in place of the bytes it was opened with.
  if (zip_source_open(source_) != 0) return err("reading the written package failed");
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    zip_int64_t got = zip_source_read(source_, buffer, sizeof buffer);
    if (got < 0) {
      zip_source_close(source_);
      return err("reading the written package failed");
    }
    if (got == 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  zip_source_close(source_);
  return out;
}

// The archive is complete in memory before the path is touched, so a failure while building leaves
// an existing file unchanged.
Status Package::save(const fs::path& path, bool no_replace) {
  auto bytes = build_archive();
  if (!bytes) return err(std::move(bytes.error()));
  return replace_file_atomically(path, *bytes, no_replace);
}

}  // namespace kw::docwright
