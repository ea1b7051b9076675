// Memory for one run of the HTML tree builder. The builder allocates a
// block for every token, node, text and attribute and frees many of them
// again at once (ignored tags, grown buffers); through the general
// allocator that was a large part of a page's parse. Here blocks of up to
// 1 KiB come from chunks (16 KiB at first, each twice the last up to
// 1 MiB: a short page takes little, a long one few chunks), a freed block
// goes back to a list of its size and is reused, and the chunks go when
// the heap does. What a page holds at once is about what the general
// allocator held, however many blocks the builder frees along the way.
// Larger blocks are the general allocator's.
//
// Not thread-safe: one heap serves one parse.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace kw::docparse {

class HtmlHeap {
 public:
  HtmlHeap() = default;
  HtmlHeap(const HtmlHeap&) = delete;
  HtmlHeap& operator=(const HtmlHeap&) = delete;
  ~HtmlHeap();

  // The builder's allocator and deallocator; `heap` is the HtmlHeap.
  static void* allocate(void* heap, std::size_t size);
  static void deallocate(void* heap, void* block);

 private:
  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kClasses = 64;  // blocks of up to kClasses * kGranule bytes
  static constexpr std::size_t kFirstChunkBytes = 16 * 1024;
  static constexpr std::size_t kLargestChunkBytes = 1024 * 1024;

  struct FreeBlock {
    FreeBlock* next;
  };

  void* allocate(std::size_t size);
  void deallocate(void* block);
  unsigned char* carve(std::size_t bytes);

  std::array<FreeBlock*, kClasses + 1> free_{};
  std::vector<unsigned char*> chunks_;
  unsigned char* next_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace kw::docparse
