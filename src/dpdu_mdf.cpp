#include "dpdu_mdf.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "logging.h"
#include "message_format.h"

namespace velmora {

namespace {

struct Name {
  UNUM32 value;
  std::string_view name;
};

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

template <std::size_t N>
std::string name_of(const Name (&names)[N], UNUM32 value, std::string_view type_name) {
  for (const Name& entry : names) {
    if (entry.value == value) return std::string(entry.name);
  }
  return format("{}(0x{:x})", type_name, value);
}

// Where new_result_item puts the parts of its block, from the item's
// address (as numbers: nothing is dereferenced).
struct ResultBlockLayout {
  std::uintptr_t result, extra, rx_flags, timestamp_flags, data;

  ResultBlockLayout(const PDU_EVENT_ITEM* item, std::size_t rx_flag_bytes, std::size_t timestamp_flag_bytes) {
    result = reinterpret_cast<std::uintptr_t>(item) + sizeof(PDU_EVENT_ITEM);
    extra = result + sizeof(PDU_RESULT_DATA);
    rx_flags = extra + sizeof(PDU_EXTRA_INFO);
    timestamp_flags = rx_flags + rx_flag_bytes;
    data = timestamp_flags + timestamp_flag_bytes;
  }
};
static_assert(sizeof(PDU_EVENT_ITEM) % alignof(PDU_RESULT_DATA) == 0);
static_assert(sizeof(PDU_RESULT_DATA) % alignof(PDU_EXTRA_INFO) == 0);

std::uintptr_t address(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// True for a result item whose every part sits where new_result_item put
// it. Blocks allocated one by one cannot all follow the item back to back
// like this: each lies in an allocation of its own, apart from the item's.
bool is_one_block(const PDU_EVENT_ITEM* item) {
  if (item->ItemType != PDU_IT_RESULT || !item->pData) return false;
  const auto* result = static_cast<const PDU_RESULT_DATA*>(item->pData);
  if (address(result) != address(item) + sizeof(PDU_EVENT_ITEM)) return false;
  const ResultBlockLayout layout(item, result->RxFlag.NumFlagBytes, result->TimestampFlags.NumFlagBytes);
  if (address(result->pExtraInfo) != layout.extra || address(result->RxFlag.pFlagData) != layout.rx_flags ||
      address(result->TimestampFlags.pFlagData) != layout.timestamp_flags ||
      address(result->pDataBytes) != layout.data) {
    return false;
  }
  return !result->pExtraInfo->pHeaderBytes && !result->pExtraInfo->pFooterBytes;
}

void destroy_result_data(PDU_RESULT_DATA* result) {
  std::free(result->RxFlag.pFlagData);
  std::free(result->TimestampFlags.pFlagData);
  if (PDU_EXTRA_INFO* extra = result->pExtraInfo) {
    std::free(extra->pHeaderBytes);
    std::free(extra->pFooterBytes);
    std::free(extra);
  }
  std::free(result->pDataBytes);
  std::free(result);
}

void destroy_module_item(PDU_MODULE_ITEM* item) {
  if (item->pModuleData) {
    for (UNUM32 i = 0; i < item->NumEntries; ++i) {
      std::free(item->pModuleData[i].pVendorModuleName);
      std::free(item->pModuleData[i].pVendorAdditionalInfo);
    }
    std::free(item->pModuleData);
  }
  std::free(item);
}

void destroy_resource_id_item(PDU_RSC_ID_ITEM* item) {
  if (item->pResourceIdDataArray) {
    for (UNUM32 i = 0; i < item->NumModules; ++i) std::free(item->pResourceIdDataArray[i].pResourceIdArray);
    std::free(item->pResourceIdDataArray);
  }
  std::free(item);
}

}  // namespace

void destroy_event_data(T_PDU_IT item_type, void* data) {
  if (!data) return;
  if (item_type == PDU_IT_RESULT) {
    destroy_result_data(static_cast<PDU_RESULT_DATA*>(data));
    return;
  }
  // Error, status and info items: the library never hangs anything from
  // their data block.
  std::free(data);
}

T_PDU_ERROR destroy_item(PDU_ITEM* item) {
  if (!item) return PDU_STATUS_NOERROR;
  switch (item->ItemType) {
    case PDU_IT_PARAM: {
      auto* param = reinterpret_cast<PDU_PARAM_ITEM*>(item);
      std::free(param->pComParamData);
      std::free(param);
      return PDU_STATUS_NOERROR;
    }
    case PDU_IT_RESULT:
    case PDU_IT_STATUS:
    case PDU_IT_ERROR:
    case PDU_IT_INFO: {
      auto* event = reinterpret_cast<PDU_EVENT_ITEM*>(item);
      if (is_one_block(event)) {
        give_back_item_block(event);
        return PDU_STATUS_NOERROR;
      }
      destroy_event_data(event->ItemType, event->pData);
      std::free(event);
      return PDU_STATUS_NOERROR;
    }
    case PDU_IT_MODULE_ID:
      destroy_module_item(reinterpret_cast<PDU_MODULE_ITEM*>(item));
      return PDU_STATUS_NOERROR;
    case PDU_IT_RSC_ID:
      destroy_resource_id_item(reinterpret_cast<PDU_RSC_ID_ITEM*>(item));
      return PDU_STATUS_NOERROR;
    default:
      VLOG_ERROR("PDUDestroyItem called for unknown {}", debug_item_type(item->ItemType));
      return PDU_ERR_INVALID_PARAMETERS;
  }
}

UNUM8* new_bytes(std::span<const UNUM8> bytes) {
  UNUM8* copy = new_array<UNUM8>(bytes.size());
  if (copy) std::memcpy(copy, bytes.data(), bytes.size());
  return copy;
}

ItemPtr<PDU_EVENT_ITEM> new_result_item(std::size_t rx_flag_bytes, std::size_t timestamp_flag_bytes,
                                        std::size_t data_bytes, ItemBlockCache* cache) {
  const std::size_t size = sizeof(PDU_EVENT_ITEM) + sizeof(PDU_RESULT_DATA) + sizeof(PDU_EXTRA_INFO) +
                           rx_flag_bytes + timestamp_flag_bytes + data_bytes;
  // Never smaller than a pooled block, so that every such block can go back
  // to the pool when it is released.
  void* block = size <= ITEM_BLOCK_SIZE && cache ? cache->take() : nullptr;
  if (!block) block = std::malloc(std::max(size, ITEM_BLOCK_SIZE));
  if (!block) throw std::bad_alloc();
  std::memset(block, 0, size);
  ItemPtr<PDU_EVENT_ITEM> item(static_cast<PDU_EVENT_ITEM*>(block));
  const ResultBlockLayout layout(item.get(), rx_flag_bytes, timestamp_flag_bytes);
  auto* result = reinterpret_cast<PDU_RESULT_DATA*>(layout.result);
  result->pExtraInfo = reinterpret_cast<PDU_EXTRA_INFO*>(layout.extra);
  result->RxFlag = {static_cast<UNUM32>(rx_flag_bytes), reinterpret_cast<UNUM8*>(layout.rx_flags)};
  result->TimestampFlags = {static_cast<UNUM32>(timestamp_flag_bytes),
                            reinterpret_cast<UNUM8*>(layout.timestamp_flags)};
  result->NumDataBytes = static_cast<UNUM32>(data_bytes);
  result->pDataBytes = reinterpret_cast<UNUM8*>(layout.data);
  item->ItemType = PDU_IT_RESULT;
  item->pData = result;
  return item;
}

std::string debug_error(T_PDU_ERROR code) { return name_of(ERROR_NAMES, code, "E_PDU_ERROR"); }

std::string debug_status(T_PDU_STATUS status) { return name_of(STATUS_NAMES, status, "E_PDU_STATUS"); }

std::string debug_item_type(T_PDU_IT item_type) { return name_of(ITEM_TYPE_NAMES, item_type, "E_PDU_IT"); }

std::string debug_event_item(const PDU_EVENT_ITEM& item) {
  return format("PDU_EVENT_ITEM { ItemType: {}, hCop: {}, pCoPTag: {}, Timestamp: {}, pData: {} }",
                debug_item_type(item.ItemType), item.hCop, address_text(item.pCoPTag), item.Timestamp,
                address_text(item.pData));
}

}  // namespace velmora
