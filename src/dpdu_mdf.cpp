/*
 * Creates and releases D-PDU items, each one allocation that holds a library header, the record
 * and the blocks the record points to, and names error, status and item-type codes for logs.
 * Generic items come from new_item_block, which zero-fills a block with calloc and lets an
 * ItemArena carve the planned blocks from its tail. Result items are laid out back to back in a
 * recycled or malloc'd block whose header carries its origin. destroy_item reads that origin to
 * choose between std::free and returning the block to a pool shard.
 */
#include "dpdu_mdf.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "item_header.h"
#include "logging.h"
#include "message_format.h"

namespace velmora {

namespace {

struct Name {
  UNUM32 value;
  std::string_view name;
};

// name_of scans this table front to back, so entry order does not affect lookup; a value listed
// twice would always show its first name.
constexpr Name ERROR_NAMES[] = {
    {0x00, "PDU_STATUS_NOERROR"},
    {0x01, "PDU_ERR_FCT_FAILED"},
    {0x10, "PDU_ERR_RESERVED_1"},
    {0x11, "PDU_ERR_COMM_PC_TO_VCI_FAILED"},
    {0x20, "PDU_ERR_PDUAPI_NOT_CONSTRUCTED"},
    {0x21, "PDU_ERR_SHARING_VIOLATION"},
    {0x30, "PDU_ERR_RESOURCE_BUSY"},
    {0x31, "PDU_ERR_RESOURCE_TABLE_CHANGED"},
    {0x32, "PDU_ERR_RESOURCE_ERROR"},
    {0x40, "PDU_ERR_CLL_NOT_CONNECTED"},
    {0x41, "PDU_ERR_CLL_NOT_STARTED"},
    {0x50, "PDU_ERR_INVALID_PARAMETERS"},
    {0x60, "PDU_ERR_INVALID_HANDLE"},
    {0x61, "PDU_ERR_VALUE_NOT_SUPPORTED"},
    {0x62, "PDU_ERR_ID_NOT_SUPPORTED"},
    {0x63, "PDU_ERR_COMPARAM_NOT_SUPPORTED"},
    {0x64, "PDU_ERR_COMPARAM_LOCKED"},
    {0x70, "PDU_ERR_TX_QUEUE_FULL"},
    {0x71, "PDU_ERR_EVENT_QUEUE_EMPTY"},
    {0x80, "PDU_ERR_VOLTAGE_NOT_SUPPORTED"},
    {0x81, "PDU_ERR_MUX_RSC_NOT_SUPPORTED"},
    {0x82, "PDU_ERR_CABLE_UNKNOWN"},
    {0x83, "PDU_ERR_NO_CABLE_DETECTED"},
    {0x84, "PDU_ERR_CLL_CONNECTED"},
    {0x90, "PDU_ERR_TEMPPARAM_NOT_ALLOWED"},
    {0xA0, "PDU_ERR_RSC_LOCKED"},
    {0xA1, "PDU_ERR_RSC_LOCKED_BY_OTHER_CLL"},
    {0xA2, "PDU_ERR_RSC_NOT_LOCKED"},
    {0xA3, "PDU_ERR_MODULE_NOT_CONNECTED"},
    {0xA4, "PDU_ERR_API_SW_OUT_OF_DATE"},
    {0xA5, "PDU_ERR_MODULE_FW_OUT_OF_DATE"},
    {0xA6, "PDU_ERR_PIN_NOT_CONNECTED"},
    {0xB0, "PDU_ERR_IP_PROTOCOL_NOT_SUPPORTED"},
    {0xB1, "PDU_ERR_DOIP_ROUTING_ACTIVATION_FAILED"},
    {0xB2, "PDU_ERR_DOIP_ROUTING_ACTIVATION_AUTHENTICATION_FAILED"},
    {0xB3, "PDU_ERR_DOIP_AMBIGUOUS_LOGICAL_ADDRESS"},
    {0xB4, "PDU_ERR_DOIP_ROUTING_ACTIVATION_INVALID_SOURCE_ADDRESS"},
    {0xB5, "PDU_ERR_DOIP_ROUTING_ACTIVATION_NO_DATA_SOCKET_AVAILABLE"},
    {0xB6, "PDU_ERR_DOIP_ROUTING_ACTIVATION_SOURCE_ADDRESS_CHANGED"},
    {0xB7, "PDU_ERR_DOIP_ROUTING_ACTIVATION_SOURCE_ADDRESS_IN_USE"},
    {0xB8, "PDU_ERR_DOIP_ROUTING_ACTIVATION_CONFIRMATION_REJECTED"},
    {0xB9, "PDU_ERR_DOIP_ROUTING_ACTIVATION_TYPE_UNSUPPORTED"},
    {0xBA, "PDU_ERR_DOIP_ROUTING_ACTIVATION_RESPONSE_CODE_UNKNOWN"},
    {0xBB, "PDU_ERR_DOIP_ROUTING_ACTIVATION_RESPONSE_TIMEOUT"},
    {0xBC, "PDU_ERR_DOIP_RESPONSE_TIMEOUT"},
    {0xBD, "PDU_ERR_TLS_REQUIRED"},
    {0xBE, "PDU_ERR_TLS_CONF_INCOMPLETE"},
    {0xBF, "PDU_ERR_TLS_VERSION_AGREEMENT_FAILED"},
    {0xC0, "PDU_ERR_TLS_CIPHER_AGREEMENT_FAILED"},
    {0xC1, "PDU_ERR_TLS_CERT_VERIFY_FAILED"},
    {0xC2, "PDU_ERR_TLS_VERSION_NOT_SUPPORTED"},
    {0xC3, "PDU_ERR_TLS_CIPHER_NOT_SUPPORTED"},
};

constexpr Name STATUS_NAMES[] = {
    {0x8010, "PDU_COPST_IDLE"},      {0x8011, "PDU_COPST_EXECUTING"},    {0x8012, "PDU_COPST_FINISHED"},
    {0x8013, "PDU_COPST_CANCELLED"}, {0x8014, "PDU_COPST_WAITING"},      {0x8050, "PDU_CLLST_OFFLINE"},
    {0x8051, "PDU_CLLST_ONLINE"},    {0x8052, "PDU_CLLST_COMM_STARTED"}, {0x8060, "PDU_MODST_READY"},
    {0x8061, "PDU_MODST_NOT_READY"}, {0x8062, "PDU_MODST_NOT_AVAIL"},    {0x8063, "PDU_MODST_AVAIL"},
};

constexpr Name ITEM_TYPE_NAMES[] = {
    {0x1000, "PDU_IT_IO_UNUM32"},
    {0x1001, "PDU_IT_IO_PROG_VOLTAGE"},
    {0x1002, "PDU_IT_IO_BYTEARRAY"},
    {0x1003, "PDU_IT_IO_FILTER"},
    {0x1004, "PDU_IT_IO_EVENT_QUEUE_PROPERTY"},
    {0x1005, "PDU_IT_IO_TLS_CERTIFICATE"},
    {0x1100, "PDU_IT_RSC_STATUS"},
    {0x1200, "PDU_IT_PARAM"},
    {0x1300, "PDU_IT_RESULT"},
    {0x1301, "PDU_IT_STATUS"},
    {0x1302, "PDU_IT_ERROR"},
    {0x1303, "PDU_IT_INFO"},
    {0x1400, "PDU_IT_RSC_ID"},
    {0x1500, "PDU_IT_RSC_CONFLICT"},
    {0x1600, "PDU_IT_MODULE_ID"},
    {0x1700, "PDU_IT_UNIQUE_RESP_ID_TABLE"},
    {0x1800, "PDU_IT_IO_VEHICLE_ID_REQUEST"},
    {0x1801, "PDU_IT_ETH_SWITCH_STATE"},
    {0x1802, "PDU_IT_IO_ENTITY_ADDRESS"},
    {0x1803, "PDU_IT_IO_ENTITY_STATUS"},
};

// Linear scan of a small table. An unlisted value prints in lowercase hexadecimal after the type
// name: debug_status(0x8015) gives "E_PDU_STATUS(0x8015)".
template <std::size_t N>
std::string name_of(const Name (&names)[N], UNUM32 value, std::string_view type_name) {
  for (const Name& entry : names) {
    if (entry.value == value) return std::string(entry.name);
  }
  return format("{}(0x{:x})", type_name, value);
}

// These are the seven item types that destroy_item accepts. The check runs before header_of, so an
// item of any other type is refused without reading the header in front of it.
bool is_released_type(T_PDU_IT item_type) {
  switch (item_type) {
    case PDU_IT_PARAM:
    case PDU_IT_RESULT:
    case PDU_IT_STATUS:
    case PDU_IT_ERROR:
    case PDU_IT_INFO:
    case PDU_IT_MODULE_ID:
    case PDU_IT_RSC_ID:
      return true;
    default:
      return false;
  }
}

// Rounds up to a multiple of alignment, which must be a power of two for the mask to work. 13 with
// alignment 8 gives (13+7) & ~7 = 16, and 16 stays 16.
std::uintptr_t align_up(std::uintptr_t value, std::size_t alignment) {
  return (value + alignment - 1) & ~std::uintptr_t{alignment - 1};
}

}  // namespace

// A null item is accepted, and nothing is done.
T_PDU_ERROR destroy_item(PDU_ITEM* item) {
  if (!item) return PDU_STATUS_NOERROR;
  if (!is_released_type(item->ItemType)) {
    VLOG_ERROR("PDUDestroyItem called for unknown {}", debug_item_type(item->ItemType));
    return PDU_ERR_INVALID_PARAMETERS;
  }
  ItemHeader* header = header_of(item);
  if (!is_held(header, item)) {
    VLOG_ERROR("PDUDestroyItem called for an item that is not held: {}", address_text(item));
    return PDU_ERR_INVALID_PARAMETERS;
  }
  // The origin is read before check is cleared, because the origin is kept in bits of check (see
  // the static_assert on origin_of_shard) and would be lost afterwards.
  const std::uintptr_t origin = item_origin(header);
  header->check = 0;
  // Blocks from new_item_block carry ORIGIN_C_ALLOCATOR and go back to the C heap, the header
  // being the block's start. Any other origin names the pool shard that the block is returned to.
  if (origin == ORIGIN_C_ALLOCATOR) {
    std::free(header);
  } else {
    give_back_item_block(header, shard_of_origin(origin));
  }
  return PDU_STATUS_NOERROR;
}

// A zero size gives null without moving next_. Otherwise the start is aligned up: with next_ at
// 0x1005, take<UNUM32>(3) starts at 0x1008 and leaves next_ at 0x1014. ItemPlan::add reserves
// alignof(T) - 1 spare bytes per block for this padding, so takes that match the plan block for
// block stay inside the block.
void* ItemArena::take_bytes(std::size_t size, std::size_t alignment) {
  if (size == 0) return nullptr;
  auto start = align_up(reinterpret_cast<std::uintptr_t>(next_), alignment);
  if (start + size > reinterpret_cast<std::uintptr_t>(end_)) throw std::bad_alloc();
  next_ = reinterpret_cast<std::byte*>(start + size);
  return reinterpret_cast<void*>(start);
}

// An empty span makes take return null. memcpy is then skipped, because passing it a null pointer
// is undefined even for zero bytes.
UNUM8* ItemArena::copy(std::span<const UNUM8> bytes) {
  UNUM8* copy = take<UNUM8>(bytes.size());
  if (copy) std::memcpy(copy, bytes.data(), bytes.size());
  return copy;
}

// size + 1 is never zero, so text is never null, and an empty view yields a one-byte empty C text.
// The terminator relies on the arena's memory having been zero-filled by new_item_block's calloc.
CHAR8* ItemArena::copy_c_text(std::string_view bytes) {
  CHAR8* text = take<CHAR8>(bytes.size() + 1);
  std::memcpy(text, bytes.data(), bytes.size());
  return text;  // the NUL is the arena's zero fill
}

namespace detail {

// Example: a record_size of 24 with a 15-byte plan allocates ITEM_HEADER_SIZE + 39 bytes. calloc
// zero-fills them, so every field new_item does not set stays zero. start_item writes the header
// with the C-allocator origin and returns the record, and the arena spans from the record's end to
// the block's end.
void* new_item_block(std::size_t record_size, const ItemPlan& parts, ItemArena* arena) {
  const std::size_t size = ITEM_HEADER_SIZE + record_size + parts.size();
  void* block = std::calloc(1, size);
  if (!block) throw std::bad_alloc();
  void* record = start_item(block, ORIGIN_C_ALLOCATOR);
  if (arena) {
    *arena = ItemArena(static_cast<std::byte*>(record) + record_size, static_cast<std::byte*>(block) + size);
  }
  return record;
}

}  // namespace detail

namespace {

// Where the byte arrays of a result item lie.
struct ResultBytes {
  UNUM8* rx_flags;
  UNUM8* timestamp_flags;
  UNUM8* data;
};

// A result item with every pointer and count set and the byte arrays not
// yet written.
ItemPtr<PDU_EVENT_ITEM> start_result_item(std::size_t rx_flag_bytes, std::size_t timestamp_flag_bytes,
                                          std::size_t data_bytes, ItemBlockCache* cache, ResultBytes& bytes) {
  // Laid out back to back; each part's size keeps the next one aligned
  // (checked below), so no room is planned for alignment.
  const std::size_t size = ITEM_HEADER_SIZE + sizeof(PDU_EVENT_ITEM) + sizeof(PDU_RESULT_DATA) +
                           sizeof(PDU_EXTRA_INFO) + rx_flag_bytes + timestamp_flag_bytes + data_bytes;
  // Never smaller than a pooled block, so that every such block can go back
  // to the pool when it is released.
  void* block = size <= ITEM_BLOCK_SIZE && cache ? cache->take() : nullptr;
  // Reached for an item larger than a pooled block, a missing cache, or a cache that gave nothing.
  // A large item gets exactly its size, since max picks size.
  if (!block) block = std::malloc(std::max(size, ITEM_BLOCK_SIZE));
  if (!block) throw std::bad_alloc();
  // The header is tagged with the cache's shard, or shard 0 without a cache, whether the block
  // came from the cache or from malloc; destroy_item reads this tag to choose where the block
  // goes.
  auto* record = static_cast<std::byte*>(start_item(block, origin_of_shard(cache ? cache->shard() : 0)));
  ItemPtr<PDU_EVENT_ITEM> item(reinterpret_cast<PDU_EVENT_ITEM*>(record));
  // Each part starts right after the previous one. The static_asserts below keep the result and
  // extra structures aligned, and the byte arrays need no alignment.
  auto* result = reinterpret_cast<PDU_RESULT_DATA*>(record + sizeof(PDU_EVENT_ITEM));
  auto* extra = reinterpret_cast<PDU_EXTRA_INFO*>(reinterpret_cast<std::byte*>(result) + sizeof(PDU_RESULT_DATA));
  bytes.rx_flags = reinterpret_cast<UNUM8*>(reinterpret_cast<std::byte*>(extra) + sizeof(PDU_EXTRA_INFO));
  bytes.timestamp_flags = bytes.rx_flags + rx_flag_bytes;
  bytes.data = bytes.timestamp_flags + timestamp_flag_bytes;
  // Every field is written rather than the block cleared first: a recycled
  // block is written once, and only where the item lies.
  *item = PDU_EVENT_ITEM{PDU_IT_RESULT, 0, nullptr, 0, result};
  *extra = PDU_EXTRA_INFO{0, 0, nullptr, nullptr};
  *result = PDU_RESULT_DATA{{static_cast<UNUM32>(rx_flag_bytes), bytes.rx_flags}, 0, 0,
                            {static_cast<UNUM32>(timestamp_flag_bytes), bytes.timestamp_flags}, 0, 0, extra,
                            static_cast<UNUM32>(data_bytes), bytes.data};
  return item;
}

}  // namespace

ItemPtr<PDU_EVENT_ITEM> new_result_item(std::size_t rx_flag_bytes, std::size_t timestamp_flag_bytes,
                                        std::size_t data_bytes, ItemBlockCache* cache) {
  ResultBytes bytes;
  auto item = start_result_item(rx_flag_bytes, timestamp_flag_bytes, data_bytes, cache, bytes);
  // The three arrays lie back to back from rx_flags, so one memset clears them all; for example, 4
  // + 16 + 12 = 32 bytes.
  std::memset(bytes.rx_flags, 0, rx_flag_bytes + timestamp_flag_bytes + data_bytes);
  return item;
}

ItemPtr<PDU_EVENT_ITEM> new_frame_result_item(const UNUM8 (&rx_flags)[4], UNUM8 first_timestamp_flag, UNUM32 id,
                                              const UNUM8* payload, std::size_t size, ItemBlockCache* cache) {
  constexpr std::size_t TIMESTAMP_FLAG_BYTES = 16;
  ResultBytes bytes;
  auto item = start_result_item(sizeof rx_flags, TIMESTAMP_FLAG_BYTES, 4 + size, cache, bytes);
  std::memcpy(bytes.rx_flags, rx_flags, sizeof rx_flags);
  std::memset(bytes.timestamp_flags, 0, TIMESTAMP_FLAG_BYTES);
  bytes.timestamp_flags[0] = first_timestamp_flag;
  // The identifier is split most significant byte first: id 0x12345678 becomes the bytes 12 34 56
  // 78.
  const UNUM8 id_bytes[4] = {static_cast<UNUM8>(id >> 24), static_cast<UNUM8>(id >> 16), static_cast<UNUM8>(id >> 8),
                             static_cast<UNUM8>(id)};
  std::memcpy(bytes.data, id_bytes, sizeof id_bytes);
  // A classic frame's payload as one fixed copy: every block has room for 8
  // bytes whatever the size (checked below), and what lies past the size is
  // not the item's.
  if (size <= 8) {
    std::memcpy(bytes.data + 4, payload, 8);
  } else {
    // A payload over 8 bytes is copied exactly, and start_result_item has already sized the block
    // to hold it.
    std::memcpy(bytes.data + 4, payload, size);
  }
  return item;
}
// The smallest frame item fits a pooled block: 4 RxFlag bytes, 16 TimestampFlags bytes, 4
// identifier bytes and the fixed 8-byte payload copy, which relies on this.
static_assert(ITEM_HEADER_SIZE + sizeof(PDU_EVENT_ITEM) + sizeof(PDU_RESULT_DATA) + sizeof(PDU_EXTRA_INFO) + 4 + 16 +
                  4 + 8 <=
              ITEM_BLOCK_SIZE);
// Keeps the record, which starts right after the header, aligned for PDU_EVENT_ITEM.
static_assert(ITEM_HEADER_SIZE % alignof(PDU_EVENT_ITEM) == 0);
// Every shard's origin fits the bits of the header's check kept for it.
static_assert(origin_of_shard(POOL_SHARDS - 1) < ITEM_ORIGINS);
static_assert(sizeof(PDU_EVENT_ITEM) % alignof(PDU_RESULT_DATA) == 0);
static_assert(sizeof(PDU_RESULT_DATA) % alignof(PDU_EXTRA_INFO) == 0);

std::string debug_error(T_PDU_ERROR code) { return name_of(ERROR_NAMES, code, "E_PDU_ERROR"); }

std::string debug_status(T_PDU_STATUS status) { return name_of(STATUS_NAMES, status, "E_PDU_STATUS"); }

std::string debug_item_type(T_PDU_IT item_type) { return name_of(ITEM_TYPE_NAMES, item_type, "E_PDU_IT"); }

std::string debug_event_item(const PDU_EVENT_ITEM& item) {
  return format("PDU_EVENT_ITEM { ItemType: {}, hCop: {}, pCoPTag: {}, Timestamp: {}, pData: {} }",
                debug_item_type(item.ItemType), item.hCop, address_text(item.pCoPTag), item.Timestamp,
                address_text(item.pData));
}

}  // namespace velmora
