#include "item_block_pool.h"

#include <atomic>
#include <cstdlib>

namespace velmora {

struct FreeBlock {
  FreeBlock* next;
};
static_assert(sizeof(FreeBlock) <= ITEM_BLOCK_SIZE);

namespace {

// Blocks are pushed one at a time by any thread and only ever taken all at
// once, so a block never leaves the stack while another thread looks at
// it: no ABA problem without a lock.
std::atomic<FreeBlock*> shared_blocks{nullptr};
// Roughly how many blocks the stack holds; it only bounds the memory kept.
std::atomic<std::size_t> shared_count{0};

}  // namespace

ItemBlockCache::~ItemBlockCache() {
  while (FreeBlock* block = blocks_) {
    blocks_ = block->next;
    std::free(block);
  }
}

void* ItemBlockCache::take() noexcept {
  if (!blocks_) {
    blocks_ = shared_blocks.exchange(nullptr, std::memory_order_acquire);
    shared_count.store(0, std::memory_order_relaxed);
  }
  FreeBlock* block = blocks_;
  if (block) blocks_ = block->next;
  return block;
}

void give_back_item_block(void* block) noexcept {
  if (shared_count.load(std::memory_order_relaxed) >= POOLED_BLOCKS) {
    std::free(block);
    return;
  }
  auto* free_block = static_cast<FreeBlock*>(block);
  free_block->next = shared_blocks.load(std::memory_order_relaxed);
  while (!shared_blocks.compare_exchange_weak(free_block->next, free_block, std::memory_order_release,
                                              std::memory_order_relaxed)) {
  }
  shared_count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace velmora
