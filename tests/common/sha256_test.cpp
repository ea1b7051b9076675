/*
 * Checks SHA-256 digests computed directly, through the background hasher and from a file.
 * Published digests anchor the direct path, which then serves as the reference for the other two.
 * A hasher is fed by any number of updates and read once through finish().
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kw {
namespace {

std::string once(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return hex_lower(h.finish());
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(once(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(once("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Each byte takes two digits, so 0x0f must keep its leading zero.
  EXPECT_EQ(hex_lower(std::vector<uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

TEST(Sha256, TheBackgroundDigestEqualsTheDirectOneForAnyPieces) {
  std::string data(3 * BackgroundSha256::kBufferBytes + 777, '\0');
  // The second term changes every 512 bytes, so blocks differ: byte 0 is 0, byte 512 is 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  struct Row {
    const char* name;
    size_t piece;
  };
  for (const auto& row : std::vector<Row>{{"one byte at a time", 1},
                                          {"odd pieces", 65'537},
                                          {"whole buffers", BackgroundSha256::kBufferBytes},
                                          {"more than a buffer", 5 * BackgroundSha256::kBufferBytes / 2},
                                          {"everything at once", data.size()}}) {
    // The byte-wise row makes one call per byte, so it is held to the first 200,000.
    size_t limit = row.piece == 1 ? 200'000 : data.size();
    BackgroundSha256 h;
    // substr shortens the last piece when the data runs out.
    for (size_t at = 0; at < limit; at += row.piece) h.update(std::string_view(data).substr(at, row.piece));
    std::string_view fed = std::string_view(data).substr(0, std::min(limit, data.size()));
    EXPECT_EQ(hex_lower(h.finish()), once(fed)) << row.name;
  }
  BackgroundSha256 empty;
  EXPECT_EQ(hex_lower(empty.finish()), once(""));
  // Destroyed with input pending and no finish(); the test ends only if the destructor returns.
  BackgroundSha256 abandoned;
  abandoned.update("never finished");
}

TEST(Sha256, FileDigestAndItsErrors) {
  kw::testing::TempDir dir;
  std::string body(3 << 20, 'k');
  auto file = dir.write("big.bin", body);
  auto got = file_sha256(file);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, once(body));
  auto missing = file_sha256(dir / "missing.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // A directory exists but has no bytes to digest, so it must give an error too.
  EXPECT_FALSE(file_sha256(dir.path()));
}

}  // namespace
}  // namespace kw
