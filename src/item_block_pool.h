// Recycled blocks for the result items of received frames.
//
// A receive thread makes an item for every frame and an application thread
// releases it: with the C allocator that is one allocation and one release
// per frame across two threads, which is where most of the time of a busy
// link went. Released blocks go onto a shared stack instead (without a
// lock), and each receive thread takes the whole stack at once into a cache
// of its own when its cache runs dry. The stack keeps at most
// POOLED_BLOCKS blocks; beyond that, released blocks go back to the C
// allocator.
#pragma once

#include <cstddef>

namespace velmora {

inline constexpr std::size_t ITEM_BLOCK_SIZE = 256;
inline constexpr std::size_t POOLED_BLOCKS = 4096;

// One receive thread's blocks. Not shared between threads.
class ItemBlockCache {
 public:
  ItemBlockCache() = default;
  ItemBlockCache(const ItemBlockCache&) = delete;
  ItemBlockCache& operator=(const ItemBlockCache&) = delete;
  // Gives the cached blocks back to the C allocator.
  ~ItemBlockCache();

  // A block of ITEM_BLOCK_SIZE bytes, contents undefined; nullptr when
  // neither the cache nor the shared stack has one.
  void* take() noexcept;

 private:
  struct FreeBlock* blocks_ = nullptr;
};

// Gives the blocks on the shared stack back to the C allocator. Blocks
// released later are pooled again; once the library is being unloaded they
// go straight back to the C allocator.
void release_pooled_item_blocks() noexcept;

// Returns a block of ITEM_BLOCK_SIZE bytes that was allocated with
// std::malloc or std::calloc (or taken from a cache) to the shared stack,
// or to the C allocator when the stack is full.
void give_back_item_block(void* block) noexcept;

}  // namespace velmora
