/*
 * Serves blocks by size class: a request is rounded up to 16-byte granules and taken from that
 * class's free list, or else cut from the current chunk. The header in front of a block records
 * its class, so freeing needs no size. Small blocks die with the heap's chunks, but large ones are
 * not tracked and must be deallocated one by one.
 */
#include "html_heap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kw::docparse {
namespace {

// Each block is preceded by a header that names its size class (0 for a
// block of the general allocator); the header keeps the block aligned as
// malloc's are.
constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kLarge = 0;

void write_class(unsigned char* header, std::size_t size_class) { std::memcpy(header, &size_class, sizeof size_class); }

std::size_t read_class(const unsigned char* header) {
  std::size_t size_class;
  std::memcpy(&size_class, header, sizeof size_class);
  return size_class;
}

}  // namespace

HtmlHeap::~HtmlHeap() {
  for (unsigned char* chunk : chunks_) std::free(chunk);
}

void* HtmlHeap::allocate(void* heap, std::size_t size) { return static_cast<HtmlHeap*>(heap)->allocate(size); }

void HtmlHeap::deallocate(void* heap, void* block) { static_cast<HtmlHeap*>(heap)->deallocate(block); }

void* HtmlHeap::allocate(std::size_t size) {
  // An empty request takes class 1, since 0 marks a large block. 17 bytes give (17 + 15) / 16 = 2,
  // a 32-byte block; 1024 give 64, the last class, and 1025 go to malloc.
  std::size_t size_class = size == 0 ? 1 : (size + kGranule - 1) / kGranule;
  if (size_class > kClasses) {
    auto* header = static_cast<unsigned char*>(std::malloc(kHeaderBytes + size));
    if (!header) return nullptr;
    write_class(header, kLarge);
    return header + kHeaderBytes;
  }
  if (FreeBlock* block = free_[size_class]) {
    free_[size_class] = block->next;
    return block;
  }
  unsigned char* header = carve(kHeaderBytes + size_class * kGranule);
  if (!header) return nullptr;
  write_class(header, size_class);
  return header + kHeaderBytes;
}

void HtmlHeap::deallocate(void* block) {
  if (!block) return;
  unsigned char* header = static_cast<unsigned char*>(block) - kHeaderBytes;
  std::size_t size_class = read_class(header);
  if (size_class == kLarge) {
    std::free(header);
    return;
  }
  // The link is written into the freed block itself, behind the header, so the class recorded
  // there still holds when the block is handed out again.
  free_[size_class] = new (block) FreeBlock{free_[size_class]};
}

unsigned char* HtmlHeap::carve(std::size_t bytes) {
  // What is left of the old chunk is given up. The largest request, 16 + 1024 bytes, fits the
  // smallest chunk, and the shift stops at 6 because 16 KiB << 6 is already 1 MiB.
  if (left_ < bytes) {
    std::size_t size = std::min(kFirstChunkBytes << std::min<std::size_t>(chunks_.size(), 6), kLargestChunkBytes);
    auto* chunk = static_cast<unsigned char*>(std::malloc(size));
    if (!chunk) return nullptr;
    chunks_.push_back(chunk);
    next_ = chunk;
    left_ = size;
  }
  unsigned char* out = next_;
  next_ += bytes;
  left_ -= bytes;
  return out;
}

}  // namespace kw::docparse
