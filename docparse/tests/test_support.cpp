/*
 * Builds the inputs the parser tests read. Stored ZIP archives and PDFs are put together as byte
 * strings, while deflated archives are left to libzip; what is written lands in a folder that
 * lives as long as its TempDir. The PDF builders share one convention: element i of the vector is
 * object i + 1, so references such as "3 0 R" can be written before any offset is known. make_pdf
 * and pdf_with_forms compose such a vector and hand it to a layout function, which computes the
 * offsets; encryption rewrites the stream data first and then uses the plain layout.
 */
#include "test_support.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <list>
#include <stdexcept>

namespace kw::docparse::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

// mkdtemp replaces the six X's in place and creates the folder, so the pattern must be writable
// and holds the real path only after the call. The parent must exist already.
TempDir::TempDir(const std::filesystem::path& parent) {
  std::string pattern = (parent / "docparse-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Uses the error_code overload because an exception leaving a destructor would end the test
// program. Paths handed out by write are dead after this, so the object must outlive the parse.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Plain system calls: the fuzz harnesses write every input this way, and a
// stream's buffer cost more than many a small parse.
std::filesystem::path TempDir::write(const std::string& name, std::string_view bytes) const {
  // open creates the file but no folders, so a name with a subfolder works only if that subfolder
  // exists. O_TRUNC lets a test write the same name again with shorter contents.
  std::filesystem::path file = path_ / name;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + file.string());
  // write may take fewer bytes than asked, so each round resumes at done. Empty input skips the
  // loop and leaves an empty file.
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too: done would not advance and the loop would not end.
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + file.string());
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return file;
}

namespace {

// Low byte first: 0x0800 is written as 00 08. A value over 65535 throws instead of losing its high
// bits, which bounds the length of a name and the number of entries.
void put16(std::string& out, std::size_t value) {
  if (value > 0xFFFF) throw std::runtime_error("zip field out of range");
  const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
  out.append(bytes, 2);
}

// Two put16 halves, low half first, so 0x04034b50 becomes 50 4b 03 04, the "PK" signature.
void put32(std::string& out, std::size_t value) {
  if (value > 0xFFFFFFFF) throw std::runtime_error("zip field out of range");
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// The fields a local header and its central directory record share, from
// "version needed" to the name's length.
void entry_fields(std::string& out, std::string_view name, std::string_view content, std::uint32_t crc) {
  // The date packs years since 1980, month and day: (0 << 9) | (1 << 5) | 1 = 0x21. With fixed
  // times, equal entries give equal archives.
  constexpr std::size_t kVersion = 20, kUtf8Names = 0x800, kStored = 0, kTime = 0, kDate = 0x21;  // 1980-01-01
  put16(out, kVersion);
  put16(out, kUtf8Names);
  put16(out, kStored);
  put16(out, kTime);
  put16(out, kDate);
  put32(out, crc);
  // Compressed and uncompressed size, equal because the data is stored.
  put32(out, content.size());
  put32(out, content.size());
  put16(out, name.size());
}

// An archive of stored entries, built in memory in one buffer of its
// final size and written at once: the fuzz harness writes one for every
// input, and the archive library's writer (a temporary file renamed into
// place) cost more than many a parse.
std::string stored_zip(const ZipEntryViews& entries) {
  // entry_fields writes 24 bytes, so a local header is 4 + 24 + 2 = 30 and a directory record 4 +
  // 2 + 24 + 6 + 2 + 4 + 4 = 46. These constants only size the buffer; keep them in step with the
  // fields to avoid a second allocation.
  constexpr std::size_t kLocalHeader = 30, kDirectoryRecord = 46, kEnd = 22;
  std::size_t total = kEnd;
  // The name counts twice, once per header: one entry with a one-letter name and five bytes of
  // content takes 22 + 30 + 46 + 2 + 5 = 105 bytes.
  for (const auto& [name, content] : entries) total += kLocalHeader + kDirectoryRecord + 2 * name.size() + content.size();
  std::string out;
  out.reserve(total);
  std::vector<std::pair<std::size_t, std::uint32_t>> placed;  // offset and CRC of each entry
  placed.reserve(entries.size());
  for (const auto& [name, content] : entries) {
    auto crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
    // Taken before the signature is appended, because the directory must point at the signature
    // itself.
    placed.emplace_back(out.size(), crc);
    put32(out, 0x04034b50);
    entry_fields(out, name, content, crc);
    put16(out, 0);  // extra field
    out += name;
    out += content;
  }
  std::size_t directory_offset = out.size();
  // Same order as the first loop, so placed[i] belongs to entries[i].
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [name, content] = entries[i];
    put32(out, 0x02014b50);
    put16(out, 20);  // made by
    entry_fields(out, name, content, placed[i].second);
    for (int field = 0; field < 3; ++field) put16(out, 0);  // extra field, comment, disk
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, placed[i].first);
    out += name;
  }
  std::size_t directory_size = out.size() - directory_offset;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Entries on this disk, then in the whole archive; with a single disk the two are equal.
  put16(out, entries.size());
  put16(out, entries.size());
  put32(out, directory_size);
  put32(out, directory_offset);
  put16(out, 0);  // comment
  return out;
}

}  // namespace

std::filesystem::path write_stored_zip(const TempDir& dir, const std::string& name, const ZipEntryViews& entries) {
  return dir.write(name, stored_zip(entries));
}

std::filesystem::path write_zip(const TempDir& dir, const std::string& name, const ZipEntries& entries,
                                ZipMethod method) {
  // The views point into entries, which outlives the call.
  if (method == ZipMethod::Store) return write_stored_zip(dir, name, ZipEntryViews(entries.begin(), entries.end()));
  std::filesystem::path file = dir.path() / name;
  int error = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("zip_open failed");
  for (const auto& [entry, content] : entries) {
    // The final 0 leaves the buffer with the caller. libzip reads it when zip_close writes the
    // archive, so entries must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
    zip_int64_t index = zip_file_add(zip, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }
  // The data is compressed and written here, so errors in writing show up here and not in the
  // loop.
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close failed");
  return file;
}

namespace {

// Parentheses delimit a PDF literal string and the backslash escapes, so these three get a
// backslash in front. Other bytes, line ends included, pass unchanged.
std::string pdf_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string page_content(const std::vector<std::string>& lines) {
  std::string content = "BT /F1 12 Tf 14 TL 72 720 Td\n";
  for (const auto& line : lines) content += "(" + pdf_escape(line) + ") Tj T*\n";
  content += "ET\n";
  return content;
}

}  // namespace

// Objects 1 to 3 are catalog, page tree and font; page i then takes 4 + 2i and its content 5 + 2i.
// Two pages give kids 4 and 6 with contents 5 and 7, so the push order below must match these
// formulas.
std::string make_pdf(const std::vector<std::vector<std::string>>& pages) {
  std::vector<std::string> objects;
  std::string kids;
  std::size_t page_count = pages.size();
  for (std::size_t i = 0; i < page_count; ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, page_count));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < page_count; ++i) {
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents {} 0 R >>",
        5 + 2 * i));
    std::string content = page_content(pages[i]);
    // The content ends in a line feed that /Length counts, so endstream can follow directly.
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  }
  return pdf_of_objects(objects);
}

std::string pdf_of_objects(const std::vector<std::string>& objects, const std::string& trailer) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Recorded before the object is appended, so it points at the object's number. The first is 9,
    // the length of the header line.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  std::size_t xref = pdf.size();
  // Entry 0 heads the list of free objects, which is why the count here and /Size are one more
  // than the number of objects.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // An entry must be exactly 20 bytes, as it is located by object number times 20; the space
  // before the line feed makes up the length.
  for (std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R {}>>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, trailer,
                     xref);
  return pdf;
}

// The object stream and the cross-reference stream take the two numbers after the caller's
// objects: with five objects they are 6 and 7, and /Size is 8. Numbers in packed must lie between
// 1 and objects.size(), since objects[i - 1] is read unchecked.
std::string pdf_with_object_stream(const std::vector<std::string>& objects, const std::set<std::size_t>& packed) {
  std::size_t object_stream = objects.size() + 1;
  std::size_t xref = objects.size() + 2;
  std::string pdf = "%PDF-1.5\n";
  std::vector<std::size_t> offsets(xref + 1, 0);
  for (std::size_t i = 1; i <= objects.size(); ++i) {
    if (packed.count(i)) continue;
    offsets[i] = pdf.size();
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i, objects[i - 1]);
  }
  std::string numbers, bodies;
  // The stream opens with pairs of object number and offset, the offset counted from /First, where
  // the bodies begin. Packing only object 3 gives "3 0 ", so /First is 4.
  for (std::size_t i : packed) {
    numbers += fmt::format("{} {} ", i, bodies.size());
    bodies += objects[i - 1] + "\n";
  }
  offsets[object_stream] = pdf.size();
  pdf += fmt::format("{} 0 obj\n<< /Type /ObjStm /N {} /First {} /Length {} >>\nstream\n{}{}\nendstream\nendobj\n",
                     object_stream, packed.size(), numbers.size(), numbers.size() + bodies.size(), numbers, bodies);
  // Rows of 1 + 4 + 2 bytes, big-endian: type, offset or object stream,
  // generation or index in the stream.
  std::string rows;
  auto row = [&rows](int type, std::uint32_t second, std::uint16_t third) {
    rows += static_cast<char>(type);
    for (int shift = 24; shift >= 0; shift -= 8) rows += static_cast<char>((second >> shift) & 0xff);
    rows += static_cast<char>(third >> 8);
    rows += static_cast<char>(third & 0xff);
  };
  // Set before the rows are built, because the cross-reference stream also lists itself.
  offsets[xref] = pdf.size();
  row(0, 0, 65535);
  std::uint16_t index = 0;
  for (std::size_t i = 1; i <= xref; ++i) {
    // The set iterates in ascending order, as this loop does, so index matches the position at
    // which the object was packed above.
    if (packed.count(i)) row(2, static_cast<std::uint32_t>(object_stream), index++);
    else row(1, static_cast<std::uint32_t>(offsets[i]), 0);
  }
  pdf += fmt::format("{} 0 obj\n<< /Type /XRef /Size {} /W [1 4 2] /Root 1 0 R /Length {} >>\nstream\n", xref,
                     xref + 1, rows.size());
  pdf += rows + "\nendstream\nendobj\n";
  pdf += fmt::format("startxref\n{}\n%%EOF\n", offsets[xref]);
  return pdf;
}

namespace {

// Returns the 16 raw digest bytes, not hex, since callers cut keys from them.
std::string md5_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr)) throw std::runtime_error("md5");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// The first loop shuffles the state with the key, repeated as needed; the second XORs the text
// with the generated bytes. The output is as long as the input, and running it again with the same
// key restores the text. The key must not be empty because its size is a divisor.
std::string rc4(const std::string& key, const std::string& text) {
  unsigned char state[256];
  for (int i = 0; i < 256; ++i) state[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + state[i] + static_cast<unsigned char>(key[static_cast<std::size_t>(i) % key.size()])) & 0xff;
    std::swap(state[i], state[j]);
  }
  std::string out = text;
  int i = 0, j = 0;
  for (char& c : out) {
    i = (i + 1) & 0xff;
    j = (j + state[i]) & 0xff;
    std::swap(state[i], state[j]);
    c = static_cast<char>(c ^ state[(state[i] + state[j]) & 0xff]);
  }
  return out;
}

std::string hex(const std::string& bytes) {
  std::string out;
  for (char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

}  // namespace

std::string encrypted_pdf_of_objects(std::vector<std::string> objects) {
  static const unsigned char kPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                             0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                             0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
  const std::string padding(reinterpret_cast<const char*>(kPadding), sizeof kPadding);
  const std::string id = "kestrelwin-tests";
  const std::string permissions("\xfc\xff\xff\xff", 4);  // -4, little-endian
  // The padding goes in where a password would, here and in the two steps below. Five bytes are
  // the 40-bit key.
  std::string owner = rc4(md5_of(padding).substr(0, 5), padding);
  // A reader derives the same key from the file, so permissions and id must agree with the /P and
  // /ID values written at the end.
  std::string key = md5_of(padding + owner + permissions + id).substr(0, 5);
  std::string user = rc4(key, padding);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    std::string& object = objects[i];
    // The marker is 10 bytes long, so adding 10 reaches the first data byte. Objects without a
    // stream are left as they are.
    std::size_t data = object.find(">>\nstream\n");
    if (data == std::string::npos) continue;
    data += 10;
    std::size_t length_at = object.find("/Length ");
    // stoul stops at the first character that is not a digit. A stream object therefore needs its
    // length written directly in its dictionary, not as a reference.
    std::size_t length = std::stoul(object.substr(length_at + 8));
    auto number = static_cast<std::uint32_t>(i + 1);
    // The object number's low three bytes, then two zero bytes for generation 0: object 5 gives 05
    // 00 00 00 00. The object key is as long as both parts, 5 + 5 = 10 bytes.
    std::string salt{static_cast<char>(number & 0xff), static_cast<char>((number >> 8) & 0xff),
                     static_cast<char>((number >> 16) & 0xff), '\0', '\0'};
    std::string object_key = md5_of(key + salt).substr(0, 10);
    // RC4 keeps the length, so /Length stays right.
    object.replace(data, length, rc4(object_key, object.substr(data, length)));
  }
  // Added after the loop, so this dictionary stays unencrypted and objects.size() is its own
  // number.
  objects.push_back(fmt::format("<< /Filter /Standard /V 1 /R 2 /O <{}> /U <{}> /P -4 >>", hex(owner), hex(user)));
  return pdf_of_objects(objects, fmt::format("/Encrypt {} 0 R /ID [<{}> <{}>] ", objects.size(), hex(id), hex(id)));
}

std::string pdf_with_forms(const std::string& page_content, const std::vector<std::string>& forms, std::size_t fonts,
                           PdfLayout layout) {
  auto deflated = [](const std::string& dict, const std::string& content) {
    // size goes in as the buffer's capacity and comes back as the compressed length, to which the
    // stream is then cut.
    uLongf size = compressBound(content.size());
    std::string stream(size, '\0');
    compress2(reinterpret_cast<Bytef*>(stream.data()), &size, reinterpret_cast<const Bytef*>(content.data()),
              content.size(), 9);
    stream.resize(size);
    return fmt::format("<< {} /Length {} /Filter /FlateDecode >>\nstream\n{}\nendstream", dict, stream.size(), stream);
  };
  // Objects: catalog, pages, font, page, page content, then the forms.
  std::string font_dict;
  for (std::size_t i = 1; i <= fonts; ++i) font_dict += fmt::format("/F{} 3 0 R ", i);
  auto resources = [&](std::size_t form) {
    // Index 0 is the page and i + 1 is form i, each naming the next form. With two forms the page
    // gets /Fm0 as object 6, form 0 gets /Fm1 as object 7, and form 1 gets none.
    std::string xobjects = form < forms.size() ? fmt::format("/XObject << /Fm{} {} 0 R >>", form, 6 + form) : "";
    return fmt::format("/Resources << /Font << {}>> {} >>", font_dict, xobjects);
  };
  std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + resources(0) +
                                       " /Contents 5 0 R >>",
                                   deflated("", page_content)};
  for (std::size_t i = 0; i < forms.size(); ++i)
    objects.push_back(deflated("/Type /XObject /Subtype /Form /BBox [0 0 612 792] " + resources(i + 1), forms[i]));
  switch (layout) {
    // Object 3 is the font, which is no stream and so may be packed.
    case PdfLayout::FontInObjectStream: return pdf_with_object_stream(objects, {3});
    case PdfLayout::Encrypted: return encrypted_pdf_of_objects(std::move(objects));
    case PdfLayout::Plain: break;
  }
  return pdf_of_objects(objects);
}

std::string repeated(const std::string& unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Numbering starts at 1 and the last line ends with eol too. A count of 0 gives an empty string.
std::string numbered_lines(const std::string& prefix, int count, const std::string& eol) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += prefix + std::to_string(i) + eol;
  return out;
}

// The initial letters follow the order of the list, so sorting by name keeps it. Each package
// holds just one part.
std::vector<std::filesystem::path> write_small_files(const TempDir& dir) {
  return {
      dir.write("a.pdf", make_pdf({{"first page"}, {"second page"}})),
      dir.write("b.html", "<title>T</title><h1>H</h1><p>text <a href=u>link</a></p>"),
      dir.write("c.md", "# Title\n\nbody `code`\n"),
      dir.write("d.csv", "a,b\n1,2\n"),
      dir.write("e.txt", numbered_lines("line", 300)),
      write_zip(dir, "f.pptx", {{"ppt/slides/slide1.xml", "<p:sld><a:p><a:t>slide</a:t></a:p></p:sld>"}}),
      write_zip(dir, "g.docx",
                {{"word/document.xml",
                  "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                  "<w:body><w:p><w:r><w:t>word</w:t></w:r></w:p></w:body></w:document>"}}),
  };
}

std::string outcome(const ParseResult& result) { return result ? "ok" : display_text(result.error()); }

std::vector<std::string> section_titles(const ParsedDocument& doc) {
  std::vector<std::string> titles;
  // An untitled section gets a fixed marker instead of being skipped, so the result has one item
  // per section.
  for (const auto& section : doc.sections) titles.push_back(section.title.value_or("<none>"));
  return titles;
}

}  // namespace kw::docparse::testing
