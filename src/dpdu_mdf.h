// D-PDU items as the library makes and releases them, and the debug forms
// of codes and event items in log lines.
//
// Every item is one allocation: a header that only the library reads, then
// the record, then every block the record points to. Releasing an item
// therefore frees that one allocation and never follows the record's
// pointers, so an application that changed them before giving the item back
// cannot make the library free what it never allocated. Build items through
// the helpers below and keep them in an ItemPtr until they are handed to the
// application; a half-built item is then released whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "item_block_pool.h"
#include "velmora/pdu_api.h"

namespace velmora {

// Releases an item that the library handed out, whatever its fields hold
// now. An ItemType the library never releases is left untouched, logged and
// answered with PDU_ERR_INVALID_PARAMETERS, as is an item whose header shows
// that it is no longer (or never was) one of the library's.
T_PDU_ERROR destroy_item(PDU_ITEM* item);

struct ItemDeleter {
  template <class Item>
  void operator()(Item* item) const noexcept {
    destroy_item(reinterpret_cast<PDU_ITEM*>(item));
  }
};
template <class Item>
using ItemPtr = std::unique_ptr<Item, ItemDeleter>;
using EventItemPtr = ItemPtr<PDU_EVENT_ITEM>;

// The room that an item's blocks behind its record take, block by block.
class ItemPlan {
 public:
  template <class T>
  ItemPlan& add(std::size_t count = 1) {
    if (count) size_ += sizeof(T) * count + alignof(T) - 1;
    return *this;
  }
  std::size_t size() const noexcept { return size_; }

 private:
  std::size_t size_ = 0;
};

// Hands out the zero-filled blocks behind an item's record, as planned.
class ItemArena {
 public:
  ItemArena() = default;
  ItemArena(std::byte* next, std::byte* end) : next_(next), end_(end) {}

  // `count` records of T; null for none (an empty array points at no
  // storage). Throws std::bad_alloc beyond the plan.
  template <class T>
  T* take(std::size_t count = 1) {
    return static_cast<T*>(take_bytes(sizeof(T) * count, alignof(T)));
  }
  // A copy of the bytes; null when there are none.
  UNUM8* copy(std::span<const UNUM8> bytes);
  // The bytes of a C text and its NUL.
  CHAR8* copy_c_text(std::string_view bytes);

 private:
  void* take_bytes(std::size_t size, std::size_t alignment);

  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
};

namespace detail {
// A zero-filled allocation with the header and a record of record_size
// bytes, room for `parts` behind it; returns the record. Throws
// std::bad_alloc.
void* new_item_block(std::size_t record_size, const ItemPlan& parts, ItemArena* arena);
}  // namespace detail

// A new item of the given type with its ItemType set, and room for the
// planned blocks, which `arena` (when given) then hands out.
template <class Item>
ItemPtr<Item> new_item(T_PDU_IT item_type, const ItemPlan& parts = {}, ItemArena* arena = nullptr) {
  ItemPtr<Item> item(static_cast<Item*>(detail::new_item_block(sizeof(Item), parts, arena)));
  item->ItemType = item_type;
  return item;
}

// A result item for a frame: the PDU_EVENT_ITEM, its PDU_RESULT_DATA, the
// result's extra information (no header or footer bytes), its RxFlag bytes,
// its TimestampFlags bytes and its data bytes, every pointer and count set,
// the rest zero. With a cache, the allocation is a recycled one when one is
// there (a receive thread passes its own). Throws std::bad_alloc.
ItemPtr<PDU_EVENT_ITEM> new_result_item(std::size_t rx_flag_bytes, std::size_t timestamp_flag_bytes,
                                        std::size_t data_bytes, ItemBlockCache* cache = nullptr);

// The same for a received frame, filled in one pass (a receive thread makes
// one per frame): 4 RxFlag bytes as given, 16 TimestampFlags bytes of which
// the first is `first_timestamp_flag`, and the data bytes: the identifier,
// most significant byte first, then the `size` payload bytes. `payload`
// must be readable for at least 8 bytes even when `size` is smaller.
ItemPtr<PDU_EVENT_ITEM> new_frame_result_item(const UNUM8 (&rx_flags)[4], UNUM8 first_timestamp_flag, UNUM32 id,
                                              const UNUM8* payload, std::size_t size, ItemBlockCache* cache);

// Constant names; a value outside the enumeration shows as the type name
// with the value in hexadecimal, e.g. "E_PDU_IT(0x1234)".
std::string debug_error(T_PDU_ERROR code);
std::string debug_status(T_PDU_STATUS status);
std::string debug_item_type(T_PDU_IT item_type);

// "PDU_EVENT_ITEM { ItemType: PDU_IT_RESULT, hCop: 4294967295, pCoPTag: 0x0,
// Timestamp: 1234, pData: 0x5555... }"
std::string debug_event_item(const PDU_EVENT_ITEM& item);

}  // namespace velmora
