// D-PDU items as the library makes and releases them, and the debug forms
// of codes and event items in log lines.
//
// Every item and every block an item points to is one malloc'd block, so
// that destroy_item can release any of them alike. Build items through the
// helpers below and keep them in an ItemPtr until they are handed to the
// application; a half-built item is then released with whatever it already
// points to.
#pragma once

#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "item_block_pool.h"
#include "velmora/pdu_api.h"

namespace velmora {

// Releases one item by its ItemType (the seven types the library releases);
// null pointer fields are skipped. Any other type is left untouched, logged
// and answered with PDU_ERR_INVALID_PARAMETERS.
T_PDU_ERROR destroy_item(PDU_ITEM* item);

// Releases what an event item's pData points to, by the item's type.
void destroy_event_data(T_PDU_IT item_type, void* data);

struct ItemDeleter {
  template <class Item>
  void operator()(Item* item) const noexcept {
    destroy_item(reinterpret_cast<PDU_ITEM*>(item));
  }
};
template <class Item>
using ItemPtr = std::unique_ptr<Item, ItemDeleter>;
using EventItemPtr = ItemPtr<PDU_EVENT_ITEM>;

// A zero-filled block for one record; throws std::bad_alloc.
template <class T>
T* new_block() {
  void* block = std::calloc(1, sizeof(T));
  if (!block) throw std::bad_alloc();
  return static_cast<T*>(block);
}

// A zero-filled array of `count` records; null for no entries (an empty
// array points at no storage).
template <class T>
T* new_array(std::size_t count) {
  if (count == 0) return nullptr;
  void* block = std::calloc(count, sizeof(T));
  if (!block) throw std::bad_alloc();
  return static_cast<T*>(block);
}

// A copy of the bytes; null when there are none.
UNUM8* new_bytes(std::span<const UNUM8> bytes);

// A result item for a frame in one zero-filled block: the PDU_EVENT_ITEM,
// its PDU_RESULT_DATA, the result's extra information (no header or footer
// bytes), its RxFlag bytes, its TimestampFlags bytes and its data bytes,
// every pointer and count set. A frame then costs one allocation instead of
// six; destroy_item knows the layout and releases it as the one block it
// is. With a cache, the block is recycled when one is there (a receive
// thread passes its own). Throws std::bad_alloc.
ItemPtr<PDU_EVENT_ITEM> new_result_item(std::size_t rx_flag_bytes, std::size_t timestamp_flag_bytes,
                                        std::size_t data_bytes, ItemBlockCache* cache = nullptr);

// A new item of the given type with its ItemType set.
template <class Item>
ItemPtr<Item> new_item(T_PDU_IT item_type) {
  ItemPtr<Item> item(new_block<Item>());
  item->ItemType = item_type;
  return item;
}

// Constant names; a value outside the enumeration shows as the type name
// with the value in hexadecimal, e.g. "E_PDU_IT(0x1234)".
std::string debug_error(T_PDU_ERROR code);
std::string debug_status(T_PDU_STATUS status);
std::string debug_item_type(T_PDU_IT item_type);

// "PDU_EVENT_ITEM { ItemType: PDU_IT_RESULT, hCop: 4294967295, pCoPTag: 0x0,
// Timestamp: 1234, pData: 0x5555... }"
std::string debug_event_item(const PDU_EVENT_ITEM& item);

}  // namespace velmora
