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

  // Releasing needs no API: a missing item or one of a type the library
  // never hands out is refused before anything is constructed.
  EXPECT_EQ(PDUDestroyItem(nullptr), PDU_ERR_INVALID_PARAMETERS);
  PDU_DATA_ITEM foreign{PDU_IT_IO_UNUM32, &foreign};
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(&foreign)), PDU_ERR_INVALID_PARAMETERS);
  EXPECT_EQ(foreign.pData, &foreign);

  int api_tag = 0;
  ASSERT_EQ(PDUConstruct(nullptr, &api_tag), PDU_STATUS_NOERROR);

  // Only the API-level queue exists now.
  EXPECT_EQ(PDUGetEventItem(ALL, ALL, &out), PDU_ERR_EVENT_QUEUE_EMPTY);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(PDURegisterEventCallback(ALL, ALL, nullptr), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUGetEventItem(0, ALL, &out), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(PDURegisterEventCallback(0, ALL, nullptr), PDU_ERR_INVALID_HANDLE);
  EXPECT_EQ(PDUGetEventItem(ALL, 0, &out), PDU_ERR_INVALID_HANDLE);

  // An item taken while the API is constructed is released after it is
  // destructed, before any new construction.
  PDU_MODULE_ITEM* held = nullptr;
  ASSERT_EQ(PDUGetModuleIds(&held), PDU_STATUS_NOERROR);
  ASSERT_NE(held, nullptr);

  EXPECT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  EXPECT_EQ(PDUDestruct(), PDU_ERR_PDUAPI_NOT_CONSTRUCTED);
  EXPECT_EQ(PDUDestroyItem(reinterpret_cast<PDU_ITEM*>(held)), PDU_STATUS_NOERROR);
  // The API-level queue outlives the destruction.
  EXPECT_EQ(PDUGetEventItem(ALL, ALL, &out), PDU_ERR_EVENT_QUEUE_EMPTY);
}

}  // namespace
