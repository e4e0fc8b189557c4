// The API state and the exports of its life cycle, item release and the
// entry table. The state's owner for the whole process is in
// library_state.cpp; the calls accepted without acting on them are in
// accepted_exports.cpp.
#include "lib.h"

#include "api_call.h"
#include "dpdu_mdf.h"
#include "driver_check.h"
#include "event_queue.h"
#include "export_guard.h"
#include "item_block_pool.h"
#include "library_state.h"
#include "logging.h"
#include "receive_thread.h"

namespace velmora {

ApiLock& API = library_state().api;

namespace {

// Releases what the constructed API owns, before the state itself goes.
void release_state(ApiState& state) { release_modules(state.modules); }

}  // namespace

void release_left_constructed() noexcept {
  try {
    // Declared first, so that the threads are waited for once the lock is
    // released.
    ReleasedThreads released;
    auto api = API.write();
    if (!api->state) return;
    release_state(*api->state);
    api->state.reset();
  } catch (...) {
    // Nothing can be reported while the library goes.
  }
}

}  // namespace velmora

using namespace velmora;

extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUConstruct(CHAR8* OptionStr, void* pAPITag) {
  return with_api_lock("PDUConstruct", [&](ApiLock::WriteGuard& api) -> T_PDU_ERROR {
    if (api.was_poisoned()) return PDU_ERR_FCT_FAILED;
    if (api->state) return PDU_ERR_SHARING_VIOLATION;
    logging::setup_logging();
    log_unusable_driver();
    create_api_queue(pAPITag);
    api->state.emplace(ApiState{.modules = {}, .api_tag = pAPITag});
    return PDU_STATUS_NOERROR;
  });
}

extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUDestruct(void) {
  // After the lock is released, also when a callback destructed the API
  // first: nothing of the library runs once this returns, so the
  // application may unload it.
  return with_api_lock("PDUDestruct", [&](ApiLock::WriteGuard& api) -> T_PDU_ERROR {
    // Also on a poisoned API: its modules are released as far as they go
    // (links off the bus and closed, their threads ended) and the poison is
    // cleared, so that one failure does not leave the channels held for the
    // life of the process and the next PDUConstruct starts afresh. The
    // links' receive threads are waited for once the API lock is released.
    if (!api->state) {
      API.clear_poison();
      return PDU_ERR_PDUAPI_NOT_CONSTRUCTED;
    }
    release_state(*api->state);
    api->state.reset();
    API.clear_poison();
    // Blocks of items still held by the application or pending in queues
    // come back later and stay pooled until the library is unloaded.
    release_pooled_item_blocks();
    return PDU_STATUS_NOERROR;
  }, join_threads_released_by_callbacks);
}

// Touches nothing but the item: it works whether or not the API is
// constructed, and an event callback may release its items while another
// thread tears its link down and waits for that callback.
extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUDestroyItem(PDU_ITEM* pItem) {
  if (!pItem) return PDU_ERR_INVALID_PARAMETERS;
  return guarded_export("PDUDestroyItem", [&]() -> T_PDU_ERROR { return destroy_item(pItem); });
}

namespace {

const DPDU_API_TABLE ENTRY_TABLE = {PDUConstruct, PDUDestruct, PDUModuleConnect};

}  // namespace

extern "C" PDU_API_EXPORT const DPDU_API_TABLE* PDU_CALLCONV get_dpdu_api(void) { return &ENTRY_TABLE; }
