// What an application sees from its very first call: nothing constructed,
// no event queue at all. Runs through the exported C functions of the shared
// library, in one sequence, because only the first construction of a
// process starts from nothing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "temp_home.h"
#include "velmora/pdu_api.h"

namespace {

constexpr UNUM32 ALL = PDU_HANDLE_UNDEF;

PDU_EVENT_ITEM* error_item() {
  auto* item = static_cast<PDU_EVENT_ITEM*>(std::calloc(1, sizeof(PDU_EVENT_ITEM)));
  item->ItemType = PDU_IT_ERROR;
  item->hCop = ALL;
  item->pData = std::calloc(1, sizeof(PDU_ERROR_DATA));
  return item;
}

TEST(FreshProcess, FromNothingToConstructedAndBack) {
  velmora::testing::TempDir home;
  velmora::testing::use_as_home(home.path());

  // No queue exists before the first construction, at any level.
  PDU_EVENT_ITEM* out = reinterpret_cast<PDU_EVENT_ITEM*>(&home);
  const std::pair<UNUM32, UNUM32> keys[] = {{ALL, ALL}, {0, ALL}, {0, 0}, {5, 7}};
  for (auto [mod, cll] : keys) {
    EXPECT_EQ(PDURegisterEventCallback(mod, cll, nullptr), PDU_ERR_INVALID_HANDLE);
    EXPECT_EQ(PDUGetEventItem(mod, cll, &out), PDU_ERR_INVALID_HANDLE);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(PDUGetEventItem(ALL, ALL, nullptr), PDU_ERR_INVALID_PARAMETERS);

  EXPECT_EQ(PDUDestruct(), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);

  // An item held across the unconstructed state is refused, not touched,
  // and released once the API exists.
  PDU_EVENT_ITEM* held = error_item();
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(held)), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  EXPECT_EQ(held->ItemType, PDU_IT_ERROR);
  EXPECT_EQ(PDUDestroyItem(nullptr), PDU_ERR_INVALID_PARAMETERS);

  int api_tag = 0;
  ASSERT_EQ(PDUConstruct(nullptr, &api_tag), PDU_STATUS_NOERROR);

  // Only the API-level queue exists now.
  EXPECT_EQ(PDUGetEventItem(ALL, ALL, &out), PDU_ERR_EVENT_QUEUE_EMPTY);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(PDURegisterEventCallback(ALL, ALL, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUGetEventItem(0, ALL, &out), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(PDURegisterEventCallback(0, ALL, nullptr), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(PDUGetEventItem(ALL, 0, &out), PDU_ERR_INVALID_HANDLE);

  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(held)), PDU_STATUS_NOERROR);

  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestruct(), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  // The API-level queue outlives the destruction.
  EXPECT_EQ(PDUGetEventItem(ALL, ALL, &out), PDU_ERR_EVENT_QUEUE_EMPTY);
}

}  // namespace
