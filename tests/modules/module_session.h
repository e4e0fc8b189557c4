// A D-PDU session against the simulated driver for the module tests: the
// driver's channels are built per test, the API is constructed around each
// test, and the module list is read through the exports as an application
// reads it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fendrel_sim.h"
#include "log_lines.h"
#include "temp_home.h"
#include "velmora/pdu_api.h"

namespace velmora::testing {

// Points the home folder at a temporary one whose configuration sends every
// log record to a file there. The logger is set up by the first PDUConstruct
// of the process, so register this before any test runs:
//   LogToFile* const LOG = add_log_environment();
class LogToFile : public ::testing::Environment {
 public:
  void SetUp() override;
  std::vector<LogLine> lines() const { return read_log(path()); }

 private:
  std::filesystem::path path() const { return *home_ / "velmora-test.log"; }
  std::unique_ptr<TempDir> home_;
};
LogToFile* add_log_environment();

struct ListedModule {
  UNUM32 module_type_id;
  UNUM32 h_mod;
  std::string vendor_name;
  std::string additional_info;
  T_PDU_STATUS status;
};

// PDUGetModuleIds, copied out and released again. Fails the test when the
// call does.
std::vector<ListedModule> list_modules();

// The ids of one PDU_RSC_ID_ITEM entry.
struct ResourceEntry {
  UNUM32 h_mod;
  std::vector<UNUM32> ids;
  bool operator==(const ResourceEntry&) const = default;
};
std::vector<ResourceEntry> resource_ids(UNUM32 h_mod, UNUM32 bus_type_id, UNUM32 protocol_id);

// Channel data of a simulated card.
struct Card {
  std::uint64_t ean = 0x7330130100017;
  std::uint64_t serial = 10001;
  std::uint32_t card_type = 48;
  std::uint32_t firmware = 0x00030002;
  std::uint32_t hardware = 0x00020001;
};

class ModuleSession : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Adds a card with `channels` channels named as given (or the driver's
  // default names); returns the slot of its first channel.
  int add_card(const Card& card, const std::vector<const char*>& names);
  // `count` cards of one channel each, with serials 1, 2, ... counted on
  // across calls.
  void add_cards(int count);

  int bus_ = -1;
  std::uint64_t next_serial_ = 1;
  int api_tag_ = 0;
};

}  // namespace velmora::testing
