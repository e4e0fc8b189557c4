// The exports through which an application hears of and takes event items.
// They need only the event queues, not the API lock: a callback may call
// them while a teardown of its link waits for it.
#include "dpdu_mdf.h"
#include "event_queue.h"
#include "export_guard.h"

using namespace velmora;

extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDURegisterEventCallback(UNUM32 hMod, UNUM32 hCLL,
                                                                            CALLBACKFNC EventCallbackFunction) {
  return guarded_export("PDURegisterEventCallback", [&]() -> T_PDU_ERROR {
    return set_event_callback(EventQueueKey{hMod, hCLL}, EventCallbackFunction);
  });
}

extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetEventItem(UNUM32 hMod, UNUM32 hCLL,
                                                                   PDU_EVENT_ITEM** pEventItem) {
  if (!pEventItem) return PDU_ERR_INVALID_PARAMETERS;
  *pEventItem = nullptr;
  return guarded_export("PDUGetEventItem", [&]() -> T_PDU_ERROR {
    EventItemPtr item;
    const T_PDU_ERROR result = take_event_item(EventQueueKey{hMod, hCLL}, item);
    if (result == PDU_STATUS_NOERROR) *pEventItem = item.release();
    return result;
  });
}
