// Text decoding: byte order mark first, otherwise a detector's guess from
// the first 65,536 bytes applied to the whole input.
//
// The detector names charsets in its own vocabulary; they are mapped to
// encodings of the WHATWG Encoding Standard (what browsers decode), and the
// label reported is the standard's canonical name. A guess outside the
// standard falls back to windows-1252, the standard's default for
// unlabelled legacy text.
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf16.h>
#include <uchardet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "charset.h"
#include "stop.h"
#include "utf8.h"

namespace kw::docparse {
namespace {

constexpr std::size_t kDetectorWindow = 65536;

struct Encoding {
  const char* label;  // canonical WHATWG name
  const char* icu;    // ICU converter; nullptr for UTF-8 (decoded here)
};

constexpr Encoding kUtf8{"UTF-8", nullptr};
constexpr Encoding kUtf16Le{"UTF-16LE", "UTF-16LE"};
constexpr Encoding kUtf16Be{"UTF-16BE", "UTF-16BE"};
constexpr Encoding kWindows1252{"windows-1252", "windows-1252"};

struct DetectorName {
  const char* name;
  Encoding encoding;
};

// Detector output -> WHATWG encoding. ASCII is reported as UTF-8: the
// seen bytes decode alike, and bytes past the window are far more often
// UTF-8 than windows-1252.
constexpr std::array<DetectorName, 36> kDetectorNames{{
    {"ASCII", kUtf8},
    {"UTF-8", kUtf8},
    {"UTF-16", kUtf16Le},
    {"UTF-16LE", kUtf16Le},
    {"UTF-16BE", kUtf16Be},
    {"GB18030", {"GBK", "gb18030"}},
    {"GBK", {"GBK", "gb18030"}},
    {"GB2312", {"GBK", "gb18030"}},
    {"BIG5", {"Big5", "Big5-HKSCS"}},
    {"SHIFT_JIS", {"Shift_JIS", "windows-31j"}},
    {"EUC-JP", {"EUC-JP", "EUC-JP"}},
    {"ISO-2022-JP", {"ISO-2022-JP", "ISO_2022,locale=ja,version=0"}},
    {"EUC-KR", {"EUC-KR", "windows-949"}},
    {"UHC", {"EUC-KR", "windows-949"}},
    {"KOI8-R", {"KOI8-R", "KOI8-R"}},
    {"KOI8-U", {"KOI8-U", "KOI8-U"}},
    {"IBM866", {"IBM866", "ibm-866"}},
    {"MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-cyrillic"}},
    {"WINDOWS-1250", {"windows-1250", "windows-1250"}},
    {"WINDOWS-1251", {"windows-1251", "windows-1251"}},
    {"WINDOWS-1252", kWindows1252},
    {"WINDOWS-1253", {"windows-1253", "windows-1253"}},
    {"WINDOWS-1254", {"windows-1254", "windows-1254"}},
    {"WINDOWS-1255", {"windows-1255", "windows-1255"}},
    {"WINDOWS-1256", {"windows-1256", "windows-1256"}},
    {"WINDOWS-1257", {"windows-1257", "windows-1257"}},
    {"WINDOWS-1258", {"windows-1258", "windows-1258"}},
    {"ISO-8859-1", kWindows1252},
    {"ISO-8859-9", {"windows-1254", "windows-1254"}},
    {"ISO-8859-11", {"windows-874", "windows-874"}},
    {"TIS-620", {"windows-874", "windows-874"}},
    {"ISO-8859-2", {"ISO-8859-2", "ISO-8859-2"}},
    {"ISO-8859-5", {"ISO-8859-5", "ISO-8859-5"}},
    {"ISO-8859-7", {"ISO-8859-7", "ISO-8859-7"}},
    {"ISO-8859-13", {"ISO-8859-13", "ISO-8859-13"}},
    {"ISO-8859-15", {"ISO-8859-15", "ISO-8859-15"}},
}};

// ISO-8859 parts the table above does not list, by the same rule.
constexpr std::array<Encoding, 7> kOtherIso8859{{
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-16", "ISO-8859-16"},
}};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

Encoding encoding_for_detector_name(std::string_view name) {
  for (const auto& entry : kDetectorNames) {
    if (iequals(name, entry.name)) return entry.encoding;
  }
  for (const auto& entry : kOtherIso8859) {
    if (iequals(name, entry.label)) return entry;
  }
  return kWindows1252;
}

// A slice cut inside a multi-byte sequence would make valid UTF-8 look
// malformed to the detector, so the cut is moved back to a boundary.
std::string_view detector_slice(std::string_view bytes) {
  if (bytes.size() <= kDetectorWindow) return bytes;
  std::string_view slice = bytes.substr(0, kDetectorWindow);
  std::size_t pos = slice.size(), trailing = 0;
  while (trailing < 3 && pos > 0 && (static_cast<unsigned char>(slice[pos - 1]) & 0xC0) == 0x80) {
    --pos;
    ++trailing;
  }
  if (pos == 0) return slice;
  auto lead = static_cast<unsigned char>(slice[pos - 1]);
  if (lead < 0xC0) return slice;
  std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  return need > trailing + 1 ? slice.substr(0, pos - 1) : slice;
}

struct DetectorDeleter {
  void operator()(uchardet* detector) const { uchardet_delete(detector); }
};

// UTF-16 without a byte order mark: text in Latin script has a zero in
// every other byte, and other text still has them in its spaces, digits
// and line breaks. Text in any 8-bit or multi-byte charset has no zero
// bytes at all, so zeros that keep to one side of each 16-bit unit, and
// are not rare there, decide. The detector itself mistakes such text for
// a double-byte charset.
std::optional<Encoding> utf16_by_zero_bytes(std::string_view slice) {
  std::size_t units = slice.size() / 2, even_zeros = 0, odd_zeros = 0;
  for (std::size_t i = 0; i + 1 < slice.size(); i += 2) {
    bool even = slice[i] == '\0', odd = slice[i + 1] == '\0';
    if (even && odd) return std::nullopt;  // U+0000 is not text
    even_zeros += even;
    odd_zeros += odd;
  }
  auto one_sided = [units](std::size_t zeros, std::size_t other) {
    return zeros > 0 && (zeros >= 2 || zeros == units) && zeros * 32 >= units && other * 4 <= zeros + 2;
  };
  if (one_sided(odd_zeros, even_zeros)) return kUtf16Le;
  if (one_sided(even_zeros, odd_zeros)) return kUtf16Be;
  return std::nullopt;
}

Encoding detect_encoding(std::string_view bytes) {
  std::string_view slice = detector_slice(bytes);
  if (auto utf16 = utf16_by_zero_bytes(bytes.substr(0, kDetectorWindow))) return *utf16;
  // Legacy multi-byte text is practically never valid UTF-8, while the
  // detector can misjudge short UTF-8 text with few non-ASCII characters.
  if (is_valid_utf8(slice)) return kUtf8;
  std::unique_ptr<uchardet, DetectorDeleter> detector(uchardet_new());
  if (!detector) return kWindows1252;
  uchardet_handle_data(detector.get(), slice.data(), slice.size());
  uchardet_data_end(detector.get());
  const char* name = uchardet_get_charset(detector.get());
  return encoding_for_detector_name(name ? name : "");
}

struct ConverterDeleter {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterDeleter>;

// Every malformed or unmappable sequence becomes exactly U+FFFD, never a
// legacy substitution character.
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kReplacement = 0xFFFD;
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

bool starts_pair(const UChar* units, std::size_t i, std::size_t count) {
  return U16_IS_LEAD(units[i]) && i + 1 < count && U16_IS_TRAIL(units[i + 1]);
}

// The UTF-8 length of what append_utf16 writes for the units.
std::size_t utf8_length(const UChar* units, std::size_t count) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (units[i] < 0x80) {
      bytes += 1;
    } else if (units[i] < 0x800) {
      bytes += 2;
    } else if (starts_pair(units, i, count)) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;  // the rest of the first plane, U+FFFD for a lone surrogate
    }
  }
  return bytes;
}

// Written in place into room of the exact size: room for the most a unit
// can take (three bytes) was cleared and mostly given back again, and
// outgrew the reservation for any text but CJK.
void append_utf16(std::string& out, const UChar* units, std::size_t count) {
  std::size_t at = out.size();
  out.resize(at + utf8_length(units, count));
  for (std::size_t i = 0; i < count; ++i) {
    char32_t cp = units[i];
    if (starts_pair(units, i, count)) {
      cp = U16_GET_SUPPLEMENTARY(units[i], units[i + 1]);
      ++i;
    } else if (U16_IS_SURROGATE(units[i])) {
      cp = 0xFFFD;
    }
    at += encode_utf8(cp, out.data() + at);
  }
}

Converter open_converter(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name, &status));
  if (U_FAILURE(status)) return nullptr;
  ucnv_setToUCallBack(converter.get(), substitute_replacement, nullptr, nullptr, nullptr, &status);
  return U_FAILURE(status) ? nullptr : std::move(converter);
}

std::string icu_decode(UConverter* converter, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  // No larger than the text needs (a byte gives at most one unit), and not
  // cleared first: a short text costs a short buffer.
  const std::size_t units = std::min<std::size_t>(1 << 15, bytes.size() + 2);
  auto storage = std::make_unique_for_overwrite<UChar[]>(units);
  std::span<UChar> buffer(storage.get(), units);
  const char* source = bytes.data();
  const char* source_end = source + bytes.size();
  bool has_carry = false;
  UChar carry = 0;
  for (;;) {
    stop_point();
    UChar* target = buffer.data();
    if (has_carry) *target++ = carry;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(converter, &target, buffer.data() + buffer.size(), &source, source_end, nullptr, true, &status);
    auto produced = static_cast<std::size_t>(target - buffer.data());
    bool more = status == U_BUFFER_OVERFLOW_ERROR;
    // A surrogate pair may straddle two rounds; hold its first half back.
    has_carry = more && produced > 0 && U16_IS_LEAD(buffer[produced - 1]);
    if (has_carry) carry = buffer[--produced];
    append_utf16(out, buffer.data(), produced);
    if (!more) break;
  }
  return out;
}

std::string decode_with(const Encoding& encoding, std::string_view bytes) {
  if (encoding.icu == nullptr) return to_valid_utf8_with_stops(std::string(bytes));
  Converter converter = open_converter(encoding.icu);
  if (!converter) converter = open_converter(kWindows1252.icu);
  if (!converter) return to_valid_utf8(bytes);
  return icu_decode(converter.get(), bytes);
}

bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

constexpr std::string_view kUtf8Bom{"\xEF\xBB\xBF", 3};
constexpr std::string_view kUtf16LeBom{"\xFF\xFE", 2};
constexpr std::string_view kUtf16BeBom{"\xFE\xFF", 2};

// The standard's decode: a further byte order mark overrides the fallback.
std::string decode_after_bom(std::string_view rest, const Encoding& fallback) {
  if (starts_with(rest, kUtf8Bom)) return decode_with(kUtf8, rest.substr(3));
  if (starts_with(rest, kUtf16LeBom)) return decode_with(kUtf16Le, rest.substr(2));
  if (starts_with(rest, kUtf16BeBom)) return decode_with(kUtf16Be, rest.substr(2));
  return decode_with(fallback, rest);
}

std::string icu_name_of_code_page(unsigned code_page) {
  switch (code_page) {
    case 367: return "US-ASCII";
    case 932: return "windows-31j";
    case 936: return "gb18030";
    case 949: return "windows-949";
    case 950: return "windows-950";
    case 1200: return "UTF-16LE";
    case 10000:
    case 32768: return "macintosh";
    case 32769: return "windows-1252";
    case 65001: return "UTF-8";
    default: return "windows-" + std::to_string(code_page);
  }
}

}  // namespace

struct CodePageDecoder::Handle {
  Converter converter;
};

CodePageDecoder::CodePageDecoder(unsigned code_page) : handle_(std::make_unique<Handle>()) {
  handle_->converter = open_converter(icu_name_of_code_page(code_page).c_str());
  if (!handle_->converter) handle_->converter = open_converter(("ibm-" + std::to_string(code_page)).c_str());
  if (!handle_->converter) handle_->converter = open_converter(kWindows1252.icu);
}

CodePageDecoder::~CodePageDecoder() = default;
CodePageDecoder::CodePageDecoder(CodePageDecoder&&) noexcept = default;
CodePageDecoder& CodePageDecoder::operator=(CodePageDecoder&&) noexcept = default;

std::string CodePageDecoder::decode(std::string_view bytes) const {
  if (!handle_->converter) return to_valid_utf8(bytes);
  ucnv_reset(handle_->converter.get());
  return icu_decode(handle_->converter.get(), bytes);
}

DecodedText decode_text_owned(std::string&& bytes) {
  if (starts_with(bytes, kUtf8Bom) || starts_with(bytes, kUtf16LeBom) || starts_with(bytes, kUtf16BeBom)) {
    return decode_text_bytes(bytes);
  }
  Encoding guessed = detect_encoding(bytes);
  if (guessed.icu == nullptr) return {guessed.label, to_valid_utf8_with_stops(std::move(bytes))};
  return {guessed.label, decode_with(guessed, bytes)};
}

DecodedText decode_text_bytes(std::string_view bytes) {
  if (starts_with(bytes, kUtf8Bom)) return {"UTF-8 (BOM)", decode_after_bom(bytes.substr(3), kUtf8)};
  if (starts_with(bytes, kUtf16LeBom)) return {"UTF-16 LE (BOM)", decode_after_bom(bytes.substr(2), kUtf16Le)};
  if (starts_with(bytes, kUtf16BeBom)) return {"UTF-16 BE (BOM)", decode_after_bom(bytes.substr(2), kUtf16Be)};
  Encoding guessed = detect_encoding(bytes);
  return {guessed.label, decode_with(guessed, bytes)};
}

}  // namespace kw::docparse
