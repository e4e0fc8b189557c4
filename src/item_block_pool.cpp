#include "item_block_pool.h"

#include <atomic>
#include <cstdlib>


namespace velmora {

static_assert(sizeof(FreeBlock) <= ITEM_BLOCK_SIZE);

namespace {

constexpr std::size_t LINE = 64;

// Blocks are pushed one at a time by any thread and only ever taken all at
// once, so a block never leaves the stack while another thread looks at
// it: no ABA problem without a lock.
struct alignas(LINE) Shard {
  std::atomic<FreeBlock*> blocks{nullptr};
  // Roughly how many blocks the stack holds; it only bounds the memory kept.
  std::atomic<std::size_t> count{0};
};
Shard shards[POOL_SHARDS];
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

}  // namespace

unsigned pool_shard_of(unsigned h_mod, unsigned h_cll) noexcept { return (h_mod + 3 * h_cll) % POOL_SHARDS; }

PooledBlocksKeeper::~PooledBlocksKeeper() {
  pooling.store(false, std::memory_order_release);
  release_pooled_item_blocks();
}

void release_pooled_item_blocks() noexcept {
  // Taking the whole stack at once is what a receive thread does too.
  for (Shard& shard : shards) {
    free_chain(shard.blocks.exchange(nullptr, std::memory_order_acquire));
    shard.count.store(0, std::memory_order_relaxed);
  }
}

ItemBlockCache::~ItemBlockCache() { free_chain(blocks_); }

FreeBlock* ItemBlockCache::refill() noexcept {
  Shard& shard = shards[shard_];
  if (!shard.blocks.load(std::memory_order_relaxed)) return nullptr;
  FreeBlock* blocks = shard.blocks.exchange(nullptr, std::memory_order_acquire);
  shard.count.store(0, std::memory_order_relaxed);
  return blocks;
}

void give_back_item_block(void* block, unsigned shard_index) noexcept {
  Shard& shard = shards[shard_index % POOL_SHARDS];
  if (shard.count.load(std::memory_order_relaxed) >= POOLED_BLOCKS || !pooling.load(std::memory_order_acquire)) {
    std::free(block);
    return;
  }
  auto* free_block = static_cast<FreeBlock*>(block);
  free_block->next = shard.blocks.load(std::memory_order_relaxed);
  while (!shard.blocks.compare_exchange_weak(free_block->next, free_block, std::memory_order_release,
                                             std::memory_order_relaxed)) {
  }
  shard.count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace velmora
