// Module behaviour that an application cannot reach by itself: poisoned
// locks, the links a module holds, and the event queues of new modules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "event_queue.h"
#include "lib.h"
#include "module.h"
#include "module_session.h"

namespace velmora::testing {
namespace {

// Module handle that, in the event callback calls, stands for every module or every link.
constexpr UNUM32 kAll = PDU_HANDLE_UNDEF;

// Captured log lines, checked for the debug line that a poisoned module lock leaves.
LogToFile* const LOG = add_log_environment();

// Records what is done to it in a journal shared by the links of a test.
class FakeLink : public LogicalLink {
 public:
  // Every override appends "<call> <name>" to the journal and succeeds, except disconnect, which
  // returns the chosen result. Destruction appends "release <name>", so the journal also shows the
  // order in which links are freed.
  FakeLink(std::string name, std::shared_ptr<std::vector<std::string>> journal, T_PDU_ERROR disconnect_result)
      : name_(std::move(name)), journal_(std::move(journal)), disconnect_result_(disconnect_result) {}
  ~FakeLink() override { journal_->push_back("release " + name_); }

  T_PDU_ERROR set_com_param(const PDU_PARAM_ITEM&) override { return note("set_com_param"); }
  std::optional<ParamItemRecord> get_com_param(UNUM32) override {
    note("get_com_param");
    return std::nullopt;
  }
  T_PDU_ERROR connect() override { return note("connect"); }
  T_PDU_ERROR disconnect() override {
    note("disconnect");
    return disconnect_result_;
  }
  T_PDU_ERROR close() override { return note("close"); }
  T_PDU_ERROR ioctl(UNUM32, const PDU_DATA_ITEM*, PDU_DATA_ITEM**) override { return note("ioctl"); }
  ComPrimitiveStart start_com_primitive(UNUM32, std::span<const UNUM8>, const PDU_COP_CTRL_DATA*, void*) override {
    note("start_com_primitive");
    return ComPrimitiveStart::started(0);
  }

 private:
  // All link calls record through this one function, so the journal entries share a single "<call>
  // <name>" format.
  T_PDU_ERROR note(const std::string& what) {
    journal_->push_back(what + " " + name_);
    return PDU_STATUS_NOERROR;
  }

  std::string name_;
  std::shared_ptr<std::vector<std::string>> journal_;
  T_PDU_ERROR disconnect_result_;
};

class ModuleInternals : public ModuleSession {
 protected:
  // The module at a handle, reached as the exports reach it.
  SharedModule module(UNUM32 h_mod) {
    // Takes the API write lock just long enough to fetch the shared module at h_mod.
    auto api = API.write();
    return api->state->modules.at(h_mod);
  }

  // The link is named "h_mod/h_cll" and inserted straight into the module's links under the
  // module's write lock, without going through link creation.
  void add_link(UNUM32 h_mod, UNUM32 h_cll, T_PDU_ERROR disconnect_result = PDU_STATUS_NOERROR) {
    auto link = std::make_unique<FakeLink>(std::to_string(h_mod) + "/" + std::to_string(h_cll), journal_,
                                           disconnect_result);
    module(h_mod)->write()->links.emplace(h_cll, make_shared_link(std::move(link)));
  }

  T_PDU_STATUS status(UNUM32 h_mod) { return module(h_mod)->read()->status; }

  // Looks up the event queue kept for a (module, link) pair. Gives nullopt when there is no queue,
  // else the stored callback, which may itself be null.
  std::optional<CALLBACKFNC> queue_callback(UNUM32 h_mod, UNUM32 h_cll) {
    auto queues = event_queues().lock();
    auto it = queues->find({h_mod, h_cll});
    if (it == queues->end()) return std::nullopt;
    return it->second.callback;
  }

  // One journal shared by every link of a test, so all of them record into a single ordered list.
  std::shared_ptr<std::vector<std::string>> journal_ = std::make_shared<std::vector<std::string>>();
};

using Journal = std::vector<std::string>;

void callback_x(T_PDU_EVT, UNUM32, UNUM32, void*, void*) {}
void callback_y(T_PDU_EVT, UNUM32, UNUM32, void*, void*) {}

TEST_F(ModuleInternals, DisconnectReachesEveryLinkInHandleOrderAndKeepsThem) {
  add_cards(1);
  ASSERT_EQ(PDUModuleConnect(0), PDU_STATUS_NOERROR);
  add_link(0, 5);
  add_link(0, 0, PDU_ERR_FCT_FAILED);  // a failing link changes nothing
  add_link(0, 2);

  EXPECT_EQ(PDUModuleDisconnect(0), PDU_STATUS_NOERROR);
  // Links are visited in handle order 0, 2, 5 whatever the insertion order, and the failing link
  // does not stop the rest. The module still returns to AVAIL and keeps all three links.
  EXPECT_EQ(*journal_, (Journal{"disconnect 0/0", "disconnect 0/2", "disconnect 0/5"}));
  EXPECT_EQ(status(0), PDU_MODST_AVAIL);
  EXPECT_EQ(module(0)->read()->links.size(), 3u);

  journal_->clear();
  EXPECT_EQ(PDUModuleDisconnect(0), PDU_ERR_SHARING_VIOLATION);
  // Even on the now AVAIL module, disconnect calls every link before answering with a sharing
  // violation.
  EXPECT_EQ(*journal_, (Journal{"disconnect 0/0", "disconnect 0/2", "disconnect 0/5"}));
}

TEST_F(ModuleInternals, DisconnectStopsAtAPoisonedLink) {
  add_cards(1);
  ASSERT_EQ(PDUModuleConnect(0), PDU_STATUS_NOERROR);
  add_link(0, 0);
  add_link(0, 1);
  add_link(0, 2);
  module(0)->read()->links.at(1)->poison();

  // The walk stops at poisoned link 1. Only link 0 is disconnected, the export fails, and the
  // module stays READY.
  EXPECT_EQ(PDUModuleDisconnect(0), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(*journal_, (Journal{"disconnect 0/0"}));
  EXPECT_EQ(status(0), PDU_MODST_READY);
}

TEST_F(ModuleInternals, DestructReleasesModulesAndLinksInHandleOrder) {
  add_cards(2);
  ASSERT_EQ(list_modules().size(), 2u);
  add_link(1, 0);
  add_link(0, 3);
  add_link(0, 0);
  add_link(0, 1);

  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  // Releases go by module handle, then by link handle, whatever order the links were added in.
  EXPECT_EQ(*journal_, (Journal{"release 0/0", "release 0/1", "release 0/3", "release 1/0"}));
  ASSERT_EQ(PDUConstruct(nullptr, &api_tag_), PDU_STATUS_NOERROR);
}

TEST_F(ModuleInternals, PoisonedModuleIsRefusedOrLeftOut) {
  add_cards(2);
  ASSERT_EQ(list_modules().size(), 2u);
  module(0)->poison();

  PDU_VERSION_DATA version{};
  UNUM32 timestamp = 7;
  EXPECT_EQ(PDUModuleConnect(0), PDU_ERR_FCT_FAILED);
  // Connect all fails at poisoned module 0 and never reaches module 1.
  EXPECT_EQ(PDUModuleConnect(kAll), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(status(1), PDU_MODST_AVAIL);  // later modules are not looked at
  EXPECT_EQ(PDUModuleDisconnect(0), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(PDUGetVersion(0, &version), PDU_ERR_FCT_FAILED);
  // Failed calls leave their outputs untouched: the name stays empty and the timestamp stays 7.
  EXPECT_EQ(version.HwName[0], '\0');
  EXPECT_EQ(PDUGetTimestamp(0, &timestamp), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(timestamp, 7u);

  const auto modules = list_modules();
  // The poisoned module is left out of the listing and of the resource ids, and the failed read
  // lock is logged at DEBUG.
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].h_mod, 1u);
  EXPECT_EQ(resource_ids(kAll, 4000, 3001), (std::vector<ResourceEntry>{{1, {2101}}}));
  EXPECT_THAT(LOG->lines(),
              ::testing::Contains(LogLine{"velmora", "DEBUG", "Error: Failed to lock module for reading"}));

  // The refresh still keeps a poisoned module's status up to date.
  ASSERT_EQ(fsimUnplug(0), 0);
  list_modules();
  EXPECT_EQ(status(0), PDU_MODST_NOT_AVAIL);
  ASSERT_EQ(fsimReplug(0, -1), 0);
  list_modules();
  EXPECT_EQ(status(0), PDU_MODST_AVAIL);
}

TEST_F(ModuleInternals, PoisonedEnumerationLockIsUsedAsItIs) {
  add_cards(2);
  FENDREL_HW_ENUM_LOCK.poison();
  // A poisoned enumeration lock is still taken, so refresh and connect go on working. Its poison
  // is cleared afterwards because the lock is global.
  EXPECT_EQ(list_modules().size(), 2u);
  EXPECT_EQ(PDUModuleConnect(kAll), PDU_STATUS_NOERROR);
  FENDREL_HW_ENUM_LOCK.clear_poison();
}

TEST_F(ModuleInternals, PoisonedApiLockFailsEveryModuleExport) {
  add_cards(1);
  ASSERT_EQ(list_modules().size(), 1u);
  API.poison();
  PDU_MODULE_ITEM* modules = nullptr;
  PDU_RSC_DATA rsc{4000, 3001, 0, nullptr};
  PDU_RSC_ID_ITEM* resources = nullptr;
  PDU_VERSION_DATA version{};
  UNUM32 timestamp = 7;
  // With the API lock poisoned, every module export answers PDU_ERR_FCT_FAILED and leaves its
  // outputs untouched.
  EXPECT_EQ(PDUModuleConnect(0), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(PDUModuleDisconnect(0), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(PDUGetModuleIds(&modules), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(PDUGetResourceIds(kAll, &rsc, &resources), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(PDUGetVersion(0, &version), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(PDUGetTimestamp(0, &timestamp), PDU_ERR_FCT_FAILED);
  EXPECT_EQ(modules, nullptr);
  EXPECT_EQ(resources, nullptr);
  EXPECT_EQ(timestamp, 7u);
  API.clear_poison();
}

TEST_F(ModuleInternals, NewModuleQueueCopiesTheApiCallbackOfThatMoment) {
  add_cards(1);
  ASSERT_EQ(PDURegisterEventCallback(kAll, kAll, callback_x), PDU_STATUS_NOERROR);
  ASSERT_EQ(list_modules().size(), 1u);
  // The callback registered for all modules before the refresh is copied into the new module's
  // queue.
  EXPECT_EQ(queue_callback(0, kAll), std::optional<CALLBACKFNC>(callback_x));
  {
    auto queues = event_queues().lock();
    const EventQueue& queue = queues->at({0, kAll});
    // The queue keeps the API tag given at construction, and no link tag.
    EXPECT_EQ(queue.api_tag, &api_tag_);
    EXPECT_EQ(queue.cll_tag, nullptr);
  }

  // A later change reaches only modules created after it.
  ASSERT_EQ(PDURegisterEventCallback(kAll, kAll, callback_y), PDU_STATUS_NOERROR);
  add_cards(1);
  ASSERT_EQ(list_modules().size(), 2u);
  EXPECT_EQ(queue_callback(0, kAll), std::optional<CALLBACKFNC>(callback_x));
  EXPECT_EQ(queue_callback(1, kAll), std::optional<CALLBACKFNC>(callback_y));

  // A module found again keeps its queue.
  ASSERT_EQ(fsimUnplug(0), 0);
  list_modules();
  ASSERT_EQ(fsimReplug(0, -1), 0);
  list_modules();
  EXPECT_EQ(queue_callback(0, kAll), std::optional<CALLBACKFNC>(callback_x));
}

TEST_F(ModuleInternals, ModuleQueueIsReplacedAfterReconstruction) {
  add_cards(1);
  ASSERT_EQ(list_modules().size(), 1u);
  ASSERT_EQ(PDURegisterEventCallback(0, kAll, callback_x), PDU_STATUS_NOERROR);
  ASSERT_EQ(PDUDestruct(), PDU_STATUS_NOERROR);
  // The old module queue outlives the API until a module takes its handle.
  EXPECT_EQ(queue_callback(0, kAll), std::optional<CALLBACKFNC>(callback_x));
  int new_tag = 0;
  ASSERT_EQ(PDUConstruct(nullptr, &new_tag), PDU_STATUS_NOERROR);
  ASSERT_EQ(list_modules().size(), 1u);
  // The new module at handle 0 gets a fresh queue with no callback and the tag of the new
  // construction.
  EXPECT_EQ(queue_callback(0, kAll), std::optional<CALLBACKFNC>(nullptr));
  auto queues = event_queues().lock();
  EXPECT_EQ(queues->at({0, kAll}).api_tag, &new_tag);
}

}  // namespace
}  // namespace velmora::testing
