// The exports that this library accepts without acting on them: resource
// locking, status and unique response ids mean nothing on a raw CAN link.
#include "velmora/pdu_api.h"

// Each is answered with success in every state; nothing is read or written
// and no lock is taken.

extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUCancelComPrimitive(UNUM32, UNUM32, UNUM32) {
  return PDU_STATUS_NOERROR;
}

extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDULockResource(UNUM32, UNUM32, UNUM32) {
  return PDU_STATUS_NOERROR;
}

extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUUnlockResource(UNUM32, UNUM32, UNUM32) {
  return PDU_STATUS_NOERROR;
}

extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetConflictingResources(UNUM32, PDU_MODULE_ITEM*,
                                                                              PDU_RSC_CONFLICT_ITEM**) {
  return PDU_STATUS_NOERROR;
}

extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetLastError(UNUM32, UNUM32, UNUM32*, UNUM32*, UNUM32*,
                                                                   UNUM32*) {
  return PDU_STATUS_NOERROR;
}

extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetResourceStatus(PDU_RSC_STATUS_ITEM*) {
  return PDU_STATUS_NOERROR;
}

extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetStatus(UNUM32, UNUM32, UNUM32, T_PDU_STATUS*, UNUM32*,
                                                                UNUM32*) {
  return PDU_STATUS_NOERROR;
}

extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetUniqueRespIdTable(UNUM32, UNUM32,
                                                                           PDU_UNIQUE_RESP_ID_TABLE_ITEM**) {
  return PDU_STATUS_NOERROR;
}

extern "C" PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUSetUniqueRespIdTable(UNUM32, UNUM32,
                                                                           PDU_UNIQUE_RESP_ID_TABLE_ITEM*) {
  return PDU_STATUS_NOERROR;
}
