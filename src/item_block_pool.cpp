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
// Cleared while the library is unloaded; constant-initialised, so it is
// valid whatever static objects are destroyed before the stack's keeper.
std::atomic<bool> pooling{true};

void free_chain(FreeBlock* block) noexcept {
  while (block) {
    FreeBlock* next = block->next;
    std::free(block);
    block = next;
  }
}

// Frees the stack when the library is unloaded (or the process ends), so
// that load and unload cycles leave nothing of the library's behind.
struct PoolKeeper {
  ~PoolKeeper() {
    pooling.store(false, std::memory_order_release);
    release_pooled_item_blocks();
  }
};
PoolKeeper keeper;

}  // namespace

void release_pooled_item_blocks() noexcept {
  // Taking the whole stack at once is what a receive thread does too.
  free_chain(shared_blocks.exchange(nullptr, std::memory_order_acquire));
  shared_count.store(0, std::memory_order_relaxed);
}

ItemBlockCache::~ItemBlockCache() { free_chain(blocks_); }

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
  if (shared_count.load(std::memory_order_relaxed) >= POOLED_BLOCKS ||
      !pooling.load(std::memory_order_acquire)) {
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
