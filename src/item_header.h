// What lies in front of every item's record: only the library reads it.
//
// `check` holds the record's address mixed with a constant while the item
// is the application's (or queued), and 0 once it is released: a second
// release, or an item from elsewhere, is refused instead of freed. Its low
// bits also say where the allocation goes back to (see item_origin). `next`
// links a queued item to the one queued after it, so that queueing never
// allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

struct ItemHeader {
  std::uintptr_t check;
  ItemHeader* next;
};
// Two words: no record needs more than a pointer's alignment, and a queued
// classic frame's item stays small (see ITEM_BLOCK_SIZE).
inline constexpr std::size_t ITEM_HEADER_SIZE = sizeof(ItemHeader);
static_assert(ITEM_HEADER_SIZE % alignof(void*) == 0);

// Where an allocation goes when its item is released, kept in the low bits
// of `check` (never 0, so a held item's check is never 0 either).
inline constexpr std::uintptr_t ITEM_ORIGINS = 16;
inline constexpr std::uintptr_t ORIGIN_C_ALLOCATOR = 1;
// Shard n of the recycled blocks.
inline constexpr std::uintptr_t origin_of_shard(unsigned shard) noexcept { return 2 + shard; }
inline constexpr unsigned shard_of_origin(std::uintptr_t origin) noexcept { return static_cast<unsigned>(origin - 2); }

inline ItemHeader* header_of(void* record) noexcept {
  return reinterpret_cast<ItemHeader*>(static_cast<std::byte*>(record) - ITEM_HEADER_SIZE);
}

inline void* record_of(ItemHeader* header) noexcept {
  return reinterpret_cast<std::byte*>(header) + ITEM_HEADER_SIZE;
}

inline std::uintptr_t check_for(const void* record) noexcept {
  constexpr auto mix = static_cast<std::uintptr_t>(0x5A17E3C96B0D4F21ull);
  return (reinterpret_cast<std::uintptr_t>(record) ^ mix) & ~(ITEM_ORIGINS - 1);
}

// Marks the allocation as a held item with its origin; returns the record.
inline void* start_item(void* block, std::uintptr_t origin) noexcept {
  auto* header = static_cast<ItemHeader*>(block);
  void* record = record_of(header);
  header->check = check_for(record) | origin;
  header->next = nullptr;
  return record;
}

// True while the record is a held item of the library's.
inline bool is_held(const ItemHeader* header, const void* record) noexcept {
  return (header->check & (ITEM_ORIGINS - 1)) != 0 && (header->check & ~(ITEM_ORIGINS - 1)) == check_for(record);
}

inline std::uintptr_t item_origin(const ItemHeader* header) noexcept { return header->check & (ITEM_ORIGINS - 1); }

}  // namespace velmora
