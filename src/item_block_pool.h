// Recycled blocks for the result items of received frames.
//
// A receive thread makes an item for every frame and an application thread
// releases it: with the C allocator that is one allocation and one release
// per frame across two threads, which is where most of the time of a busy
// link went. Released blocks go onto a shared stack instead (without a
// lock), and each receive thread takes the whole stack at once into a cache
// of its own when its cache runs dry.
//
// There are several such stacks (shards), each on cache lines of its own,
// and each link's receive thread takes its blocks from the shard of that
// link: the blocks of a link go back to that link's shard, so application
// threads draining different links do not fight over one line. A shard keeps at
// most POOLED_BLOCKS blocks; beyond that, released blocks go back to the C
// allocator.
#pragma once

#include <cstddef>

#include "item_header.h"
#include "velmora/pdu_api.h"

namespace velmora {

// Room for the result item of a classic frame (up to 8 payload bytes):
// header, PDU_EVENT_ITEM, PDU_RESULT_DATA, PDU_EXTRA_INFO, 4 RxFlag bytes,
// 16 TimestampFlags bytes, the identifier and the payload, back to back. A
// queue may hold hundreds of thousands of them (120 bytes each on the
// 32-bit build, 176 on the 64-bit one); larger frames take blocks of their
// size.
inline constexpr std::size_t ITEM_BLOCK_SIZE = ITEM_HEADER_SIZE + sizeof(PDU_EVENT_ITEM) + sizeof(PDU_RESULT_DATA) +
                                               sizeof(PDU_EXTRA_INFO) + 4 + 16 + 4 + 8;

// A released block: its first word is not touched (the item header's check
// stays 0 there, marking the item as released).
struct FreeBlock {
  void* untouched;
  FreeBlock* next;
};
inline constexpr std::size_t POOLED_BLOCKS = 2048;
inline constexpr unsigned POOL_SHARDS = 8;

// The shard of a link: consecutive module handles, and consecutive link
// handles on one module, get different shards.
unsigned pool_shard_of(unsigned h_mod, unsigned h_cll) noexcept;

// One receive thread's blocks. Not shared between threads.
class ItemBlockCache {
 public:
  explicit ItemBlockCache(unsigned shard = 0) noexcept : shard_(shard % POOL_SHARDS) {}
  ItemBlockCache(const ItemBlockCache&) = delete;
  ItemBlockCache& operator=(const ItemBlockCache&) = delete;
  // Gives the cached blocks back to the C allocator.
  ~ItemBlockCache();

  // A block of ITEM_BLOCK_SIZE bytes, contents undefined; nullptr when
  // neither the cache nor its shard has one. The next block's lines are
  // asked for meanwhile: they were last written by the thread that released
  // it, most likely on another core.
  void* take() noexcept {
    FreeBlock* block = blocks_ ? blocks_ : refill();
    if (!block) return nullptr;
    blocks_ = block->next;
    if (blocks_) ask_for_lines(blocks_);
    return block;
  }
  unsigned shard() const noexcept { return shard_; }

 private:
  // Takes the shard's whole stack; its first block, or null.
  FreeBlock* refill() noexcept;
  static void ask_for_lines(const void* block) noexcept {
    const auto* bytes = static_cast<const char*>(block);
    for (std::size_t offset = 0; offset < ITEM_BLOCK_SIZE; offset += 64) __builtin_prefetch(bytes + offset, 1);
  }

  FreeBlock* blocks_ = nullptr;
  unsigned shard_;
};

// Gives the blocks on every shard back to the C allocator. Blocks released
// later are pooled again; once the library is being unloaded they go
// straight back to the C allocator.
void release_pooled_item_blocks() noexcept;

// Frees the stacks at the library's end, so that load and unload cycles
// leave nothing of the library's behind; blocks released after that go
// straight back to the C allocator.
struct PooledBlocksKeeper {
  PooledBlocksKeeper() = default;
  PooledBlocksKeeper(const PooledBlocksKeeper&) = delete;
  PooledBlocksKeeper& operator=(const PooledBlocksKeeper&) = delete;
  ~PooledBlocksKeeper();
};

// Returns a block of ITEM_BLOCK_SIZE bytes that was allocated with
// std::malloc or std::calloc (or taken from a cache) to the shard, or to the
// C allocator when the shard is full. The first pointer-sized word of the
// block is left as it is.
void give_back_item_block(void* block, unsigned shard = 0) noexcept;

}  // namespace velmora
