/*
 * Checks the static definition tables against each other: each ComParam appears in exactly one
 * list, the bus type's when its class is bus type, else the raw protocol's. It also checks that
 * ids and names are unique, defaults lie within limits, lookups by id and by name return the same
 * object, and the one module type offers one resource joining raw CAN to the DWCAN bus type.
 */
#include <gtest/gtest.h>

#include <set>

#include "com_param.h"
#include "module_type.h"
#include "protocol.h"

namespace velmora {
namespace {

// Counts entries by pointer identity, so a ComParam listed twice yields 2 and fails the
// exactly-once check below.
int times_listed(const ComParam& com_param, std::span<const ComParamUse> list) {
  int n = 0;
  for (const ComParamUse& use : list) n += use.com_param == &com_param;
  return n;
}

TEST(Definitions, EveryComParamIsListedOnceByTheBusTypeOrTheRawProtocolByItsClass) {
  ASSERT_EQ(ALL_COM_PARAMS.size(), 21u);
  for (const ComParam* cp : ALL_COM_PARAMS) {
    SCOPED_TRACE(cp->short_name);
    const int on_bus = times_listed(*cp, BUS_TYPE_ISO_11898_2_DWCAN.com_params);
    const int on_protocol = times_listed(*cp, PROTOCOL_ISO_11898_RAW.com_params);
    EXPECT_EQ(on_bus + on_protocol, 1);
    EXPECT_EQ(on_bus == 1, cp->com_param_class == PDU_PC_BUSTYPE);
  }
  // The two lists, 8 and 13 entries, together hold all 21 ComParams, so no list entry lies outside
  // ALL_COM_PARAMS.
  EXPECT_EQ(BUS_TYPE_ISO_11898_2_DWCAN.com_params.size(), 8u);
  EXPECT_EQ(PROTOCOL_ISO_11898_RAW.com_params.size(), 13u);
  EXPECT_TRUE(PROTOCOL_ISO_15765_2.com_params.empty());
}

TEST(Definitions, ComParamsAreUnsigned32WithDistinctIdsAndDefaultsInsideTheirLimits) {
  std::set<UNUM32> ids;
  std::set<std::string_view> names;
  for (const ComParam* cp : ALL_COM_PARAMS) {
    SCOPED_TRACE(cp->short_name);
    EXPECT_EQ(cp->param_type, UNUM32{PDU_PT_UNUM32});
    EXPECT_TRUE(ids.insert(cp->id).second);
    EXPECT_TRUE(names.insert(cp->short_name).second);
    EXPECT_LE(cp->minimum, cp->default_value);
    EXPECT_LE(cp->default_value, cp->maximum);
    EXPECT_GE(cp->group, 1);
    EXPECT_LE(cp->group, 3);
    EXPECT_FALSE(cp->description.empty());
    EXPECT_EQ(find_com_param(cp->id), cp);
    EXPECT_EQ(find_com_param(cp->short_name), cp);
  }
  for (auto list : {BUS_TYPE_ISO_11898_2_DWCAN.com_params, PROTOCOL_ISO_11898_RAW.com_params}) {
    for (const ComParamUse& use : list) {
      SCOPED_TRACE(use.com_param->short_name);
      // A list's entry may give its own default that differs from the ComParam's, so that value is
      // checked against the limits separately.
      EXPECT_LE(use.com_param->minimum, use.effective_default());
      EXPECT_LE(use.effective_default(), use.com_param->maximum);
    }
  }
}

TEST(Definitions, TheModuleTypeOffersTheRawCanResourceOnItsBusTypeAndProtocol) {
  ASSERT_EQ(MODULE_TYPE_ORLENT_CHANNEL.resources.size(), 1u);
  // Compared by data pointer: the module type must refer to the shared resource array itself, not
  // a copy of it.
  EXPECT_EQ(MODULE_TYPE_ORLENT_CHANNEL.resources.data(), ORLENT_CHANNEL_RESOURCES.data());
  const Resource& resource = *MODULE_TYPE_ORLENT_CHANNEL.resources[0];
  EXPECT_EQ(&resource, &RESOURCE_ISO_RAWCAN_CAN1);
  EXPECT_EQ(&resource.bus_type, &BUS_TYPE_ISO_11898_2_DWCAN);
  EXPECT_EQ(&resource.protocol, &PROTOCOL_ISO_11898_RAW);
  // No resource offers ISO 15765-2, so no link can be made for it.
  for (const Resource* r : ALL_RESOURCES) EXPECT_NE(&r->protocol, &PROTOCOL_ISO_15765_2);
}

}  // namespace
}  // namespace velmora
