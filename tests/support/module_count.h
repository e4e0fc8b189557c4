// How many modules PDUGetModuleIds lists now, the item released again.
#pragma once

#include <gtest/gtest.h>

#include "velmora/pdu_api.h"

namespace velmora::testing {

inline UNUM32 module_count() {
  PDU_MODULE_ITEM* modules = nullptr;
  EXPECT_EQ(PDUGetModuleIds(&modules), PDU_STATUS_NOERROR);
  if (!modules) return 0;
  UNUM32 count = modules->NumEntries;
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(modules)), PDU_STATUS_NOERROR);
  return count;
}

}  // namespace velmora::testing
