/*
 * velmora: the ISO 22900-2 D-PDU API for CAN interfaces.
 *
 * The public C interface of libvelmora.so / velmora.dll: codes, records and
 * exported functions as a D-PDU application sees them. Usable from C (C11)
 * and C++. Every record is laid out in the platform's C layout; the
 * assertions at the end of this file pin the 32-bit and 64-bit layouts that
 * applications compiled elsewhere rely on.
 *
 * Items handed out by the library (and every block they point to) belong to
 * the application until it passes them to PDUDestroyItem, which works
 * whether or not the API is constructed; the application never frees any of
 * them itself.
 */
#ifndef VELMORA_PDU_API_H
#define VELMORA_PDU_API_H

#include <stddef.h>
#include <stdint.h>

/* Applications linking the DLL import its functions; VELMORA_STATIC marks
 * code linked to a static copy of the library. */
#if defined(_WIN32)
#  if defined(VELMORA_BUILDING_LIBRARY)
#    define PDU_API_EXPORT __declspec(dllexport)
#  elif defined(VELMORA_STATIC)
#    define PDU_API_EXPORT
#  else
#    define PDU_API_EXPORT __declspec(dllimport)
#  endif
#else
#  if defined(VELMORA_BUILDING_LIBRARY)
#    define PDU_API_EXPORT __attribute__((visibility("default")))
#  else
#    define PDU_API_EXPORT
#  endif
#endif

/* The C calling convention; on both targets this is the platform default. */
#define PDU_CALLCONV

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Scalar types ------------------------------------------------------ */

typedef uint8_t UNUM8;
typedef int8_t SNUM8;
typedef uint16_t UNUM16;
typedef int16_t SNUM16;
typedef uint32_t UNUM32;
typedef int32_t SNUM32;
typedef char CHAR8;

/* Fields and results typed by an enumeration are unsigned 32-bit values. */
typedef UNUM32 T_PDU_ERROR;
typedef UNUM32 T_PDU_STATUS;
typedef UNUM32 T_PDU_IT;
typedef UNUM32 T_PDU_EVT;
typedef UNUM32 T_PDU_OBJT;
typedef UNUM32 T_PDU_PT;
typedef UNUM32 T_PDU_PC;
typedef UNUM32 T_PDU_COPT;

/* ---- Codes --------------------------------------------------------------- */

/* Return code of every export. */
typedef enum E_PDU_ERROR {
  PDU_STATUS_NOERROR = 0x00,
  PDU_ERR_FCT_FAILED = 0x01,
  PDU_ERR_RESERVED_1 = 0x10,
  PDU_ERR_COMM_PC_TO_VCI_FAILED = 0x11,
  PDU_ERR_PDUAPI_NOT_CONSTRUCTED = 0x20,
  PDU_ERR_SHARING_VIOLATION = 0x21,
  PDU_ERR_RESOURCE_BUSY = 0x30,
  PDU_ERR_RESOURCE_TABLE_CHANGED = 0x31,
  PDU_ERR_RESOURCE_ERROR = 0x32,
  PDU_ERR_CLL_NOT_CONNECTED = 0x40,
  PDU_ERR_CLL_NOT_STARTED = 0x41,
  PDU_ERR_INVALID_PARAMETERS = 0x50,
  PDU_ERR_INVALID_HANDLE = 0x60,
  PDU_ERR_VALUE_NOT_SUPPORTED = 0x61,
  PDU_ERR_ID_NOT_SUPPORTED = 0x62,
  PDU_ERR_COMPARAM_NOT_SUPPORTED = 0x63,
  PDU_ERR_COMPARAM_LOCKED = 0x64,
  PDU_ERR_TX_QUEUE_FULL = 0x70,
  PDU_ERR_EVENT_QUEUE_EMPTY = 0x71,
  PDU_ERR_VOLTAGE_NOT_SUPPORTED = 0x80,
  PDU_ERR_MUX_RSC_NOT_SUPPORTED = 0x81,
  PDU_ERR_CABLE_UNKNOWN = 0x82,
  PDU_ERR_NO_CABLE_DETECTED = 0x83,
  PDU_ERR_CLL_CONNECTED = 0x84,
  PDU_ERR_TEMPPARAM_NOT_ALLOWED = 0x90,
  PDU_ERR_RSC_LOCKED = 0xA0,
  PDU_ERR_RSC_LOCKED_BY_OTHER_CLL = 0xA1,
  PDU_ERR_RSC_NOT_LOCKED = 0xA2,
  PDU_ERR_MODULE_NOT_CONNECTED = 0xA3,
  PDU_ERR_API_SW_OUT_OF_DATE = 0xA4,
  PDU_ERR_MODULE_FW_OUT_OF_DATE = 0xA5,
  PDU_ERR_PIN_NOT_CONNECTED = 0xA6,
  PDU_ERR_IP_PROTOCOL_NOT_SUPPORTED = 0xB0,
  PDU_ERR_DOIP_ROUTING_ACTIVATION_FAILED = 0xB1,
  PDU_ERR_DOIP_ROUTING_ACTIVATION_AUTHENTICATION_FAILED = 0xB2,
  PDU_ERR_DOIP_AMBIGUOUS_LOGICAL_ADDRESS = 0xB3,
  PDU_ERR_DOIP_ROUTING_ACTIVATION_INVALID_SOURCE_ADDRESS = 0xB4,
  PDU_ERR_DOIP_ROUTING_ACTIVATION_NO_DATA_SOCKET_AVAILABLE = 0xB5,
  PDU_ERR_DOIP_ROUTING_ACTIVATION_SOURCE_ADDRESS_CHANGED = 0xB6,
  PDU_ERR_DOIP_ROUTING_ACTIVATION_SOURCE_ADDRESS_IN_USE = 0xB7,
  PDU_ERR_DOIP_ROUTING_ACTIVATION_CONFIRMATION_REJECTED = 0xB8,
  PDU_ERR_DOIP_ROUTING_ACTIVATION_TYPE_UNSUPPORTED = 0xB9,
  PDU_ERR_DOIP_ROUTING_ACTIVATION_RESPONSE_CODE_UNKNOWN = 0xBA,
  PDU_ERR_DOIP_ROUTING_ACTIVATION_RESPONSE_TIMEOUT = 0xBB,
  PDU_ERR_DOIP_RESPONSE_TIMEOUT = 0xBC,
  PDU_ERR_TLS_REQUIRED = 0xBD,
  PDU_ERR_TLS_CONF_INCOMPLETE = 0xBE,
  PDU_ERR_TLS_VERSION_AGREEMENT_FAILED = 0xBF,
  PDU_ERR_TLS_CIPHER_AGREEMENT_FAILED = 0xC0,
  PDU_ERR_TLS_CERT_VERIFY_FAILED = 0xC1,
  PDU_ERR_TLS_VERSION_NOT_SUPPORTED = 0xC2,
  PDU_ERR_TLS_CIPHER_NOT_SUPPORTED = 0xC3
} E_PDU_ERROR;

/* Status of ComPrimitives, ComLogicalLinks and modules. */
typedef enum E_PDU_STATUS {
  PDU_COPST_IDLE = 0x8010,
  PDU_COPST_EXECUTING = 0x8011,
  PDU_COPST_FINISHED = 0x8012,
  PDU_COPST_CANCELLED = 0x8013,
  PDU_COPST_WAITING = 0x8014,
  PDU_CLLST_OFFLINE = 0x8050,
  PDU_CLLST_ONLINE = 0x8051,
  PDU_CLLST_COMM_STARTED = 0x8052,
  PDU_MODST_READY = 0x8060,
  PDU_MODST_NOT_READY = 0x8061,
  PDU_MODST_NOT_AVAIL = 0x8062,
  PDU_MODST_AVAIL = 0x8063
} E_PDU_STATUS;

/* Item types: the first field of every item. */
typedef enum E_PDU_IT {
  PDU_IT_IO_UNUM32 = 0x1000,
  PDU_IT_IO_PROG_VOLTAGE = 0x1001,
  PDU_IT_IO_BYTEARRAY = 0x1002,
  PDU_IT_IO_FILTER = 0x1003,
  PDU_IT_IO_EVENT_QUEUE_PROPERTY = 0x1004,
  PDU_IT_IO_TLS_CERTIFICATE = 0x1005,
  PDU_IT_RSC_STATUS = 0x1100,
  PDU_IT_PARAM = 0x1200,
  PDU_IT_RESULT = 0x1300,
  PDU_IT_STATUS = 0x1301,
  PDU_IT_ERROR = 0x1302,
  PDU_IT_INFO = 0x1303,
  PDU_IT_RSC_ID = 0x1400,
  PDU_IT_RSC_CONFLICT = 0x1500,
  PDU_IT_MODULE_ID = 0x1600,
  PDU_IT_UNIQUE_RESP_ID_TABLE = 0x1700,
  PDU_IT_IO_VEHICLE_ID_REQUEST = 0x1800,
  PDU_IT_ETH_SWITCH_STATE = 0x1801,
  PDU_IT_IO_ENTITY_ADDRESS = 0x1802,
  PDU_IT_IO_ENTITY_STATUS = 0x1803
} E_PDU_IT;

/* Event codes passed to event callbacks: new items in a queue, or events
   of the link lost (see PDU_ERR_EVT_DATA_LOST for why and where). */
typedef enum E_PDU_EVT {
  PDU_EVT_DATA_AVAILABLE = 0x0801,
  PDU_EVT_DATA_LOST = 0x0802
} E_PDU_EVT;

/* ErrorCodeId of the error item (PDU_IT_ERROR, hCop PDU_HANDLE_UNDEF, no
   ComPrimitive tag) that a link's event queue carries where events of the
   link were lost: because its receiver fell behind the bus, because an item
   could not be built for lack of memory, or because the queue was full and
   its oldest items were released. Its ExtraErrorInfoId is how many events
   it stands for (at most 0xFFFFFFFF). A code of this library's own (bit 31
   set), not one of the standard's. */
#define PDU_ERR_EVT_DATA_LOST 0x80000802u

/* Object types of PDUGetObjectId. */
typedef enum E_PDU_OBJT {
  PDU_OBJT_PROTOCOL = 0x8021,
  PDU_OBJT_BUSTYPE = 0x8022,
  PDU_OBJT_IO_CTRL = 0x8023,
  PDU_OBJT_COMPARAM = 0x8024,
  PDU_OBJT_PINTYPE = 0x8025,
  PDU_OBJT_RESOURCE = 0x8026
} E_PDU_OBJT;

/* ComParam data type: every ComParam value of this library is one UNUM32. */
typedef enum E_PDU_PT {
  PDU_PT_UNUM32 = 0x105
} E_PDU_PT;

/* ComParam classes. */
typedef enum E_PDU_PC {
  PDU_PC_TIMING = 1,
  PDU_PC_COM = 3,
  PDU_PC_BUSTYPE = 5,
  PDU_PC_UNIQUE_ID = 6
} E_PDU_PC;

/* Object id answered for an unknown short name. */
#define PDU_ID_UNDEF 0xFFFFFFFEu
/* No ComPrimitive, no module or no link; all modules where a call allows it. */
#define PDU_HANDLE_UNDEF 0xFFFFFFFFu

/* ---- Records ------------------------------------------------------------- */

/* The common head of every item; PDUDestroyItem takes a pointer to it. */
typedef struct PDU_ITEM {
  T_PDU_IT ItemType;
} PDU_ITEM;

typedef struct PDU_PARAM_ITEM {
  T_PDU_IT ItemType;
  UNUM32 ComParamId;
  T_PDU_PT ComParamDataType;
  T_PDU_PC ComParamClass;
  void *pComParamData;
} PDU_PARAM_ITEM;

typedef struct PDU_EVENT_ITEM {
  T_PDU_IT ItemType;
  UNUM32 hCop;
  void *pCoPTag;
  UNUM32 Timestamp;
  void *pData;
} PDU_EVENT_ITEM;

typedef struct PDU_FLAG_DATA {
  UNUM32 NumFlagBytes;
  UNUM8 *pFlagData;
} PDU_FLAG_DATA;

typedef struct PDU_EXTRA_INFO {
  UNUM32 NumHeaderBytes;
  UNUM32 NumFooterBytes;
  UNUM8 *pHeaderBytes;
  UNUM8 *pFooterBytes;
} PDU_EXTRA_INFO;

typedef struct PDU_RESULT_DATA {
  PDU_FLAG_DATA RxFlag;
  UNUM32 UniqueRespIdentifier;
  UNUM32 AcceptanceId;
  PDU_FLAG_DATA TimestampFlags;
  UNUM32 TxMsgDoneTimestamp;
  UNUM32 StartMsgTimestamp;
  PDU_EXTRA_INFO *pExtraInfo;
  UNUM32 NumDataBytes;
  UNUM8 *pDataBytes;
} PDU_RESULT_DATA;

typedef struct PDU_ERROR_DATA {
  UNUM32 ErrorCodeId;
  UNUM32 ExtraErrorInfoId;
} PDU_ERROR_DATA;

typedef struct PDU_MODULE_DATA {
  UNUM32 ModuleTypeId;
  UNUM32 hMod;
  CHAR8 *pVendorModuleName;
  CHAR8 *pVendorAdditionalInfo;
  T_PDU_STATUS ModuleStatus;
} PDU_MODULE_DATA;

typedef struct PDU_MODULE_ITEM {
  T_PDU_IT ItemType;
  UNUM32 NumEntries;
  PDU_MODULE_DATA *pModuleData;
} PDU_MODULE_ITEM;

typedef struct PDU_RSC_ID_ITEM_DATA {
  UNUM32 hMod;
  UNUM32 NumIds;
  UNUM32 *pResourceIdArray;
} PDU_RSC_ID_ITEM_DATA;

typedef struct PDU_RSC_ID_ITEM {
  T_PDU_IT ItemType;
  UNUM32 NumModules;
  PDU_RSC_ID_ITEM_DATA *pResourceIdDataArray;
} PDU_RSC_ID_ITEM;

typedef struct PDU_PIN_DATA {
  UNUM32 DLCPinNumber;
  UNUM32 DLCPinTypeId;
} PDU_PIN_DATA;

/* Read from the application: only BusTypeId and ProtocolId are used. */
typedef struct PDU_RSC_DATA {
  UNUM32 BusTypeId;
  UNUM32 ProtocolId;
  UNUM32 NumPinData;
  PDU_PIN_DATA *pDLCPinData;
} PDU_RSC_DATA;

typedef struct PDU_EXP_RESP_DATA {
  UNUM32 ResponseType;
  UNUM32 AcceptanceId;
  UNUM32 NumMaskPatternBytes;
  UNUM8 *pMaskData;
  UNUM8 *pPatternData;
  UNUM32 NumUniqueRespIds;
  UNUM32 *pUniqueRespIds;
} PDU_EXP_RESP_DATA;

/* Read from the application: only TxFlag is used. */
typedef struct PDU_COP_CTRL_DATA {
  UNUM32 Time;
  SNUM32 NumSendCycles;
  SNUM32 NumReceiveCycles;
  UNUM32 TempParamUpdate;
  PDU_FLAG_DATA TxFlag;
  UNUM32 NumPossibleExpectedResponses;
  PDU_EXP_RESP_DATA *pExpectedResponseArray;
} PDU_COP_CTRL_DATA;

/* Input of PDUIoCtl: only ItemType is read. */
typedef struct PDU_DATA_ITEM {
  T_PDU_IT ItemType;
  void *pData;
} PDU_DATA_ITEM;

/* Filled by PDUGetVersion in the caller's record. */
typedef struct PDU_VERSION_DATA {
  UNUM32 MVCI_Part1StandardVersion;
  UNUM32 MVCI_Part2StandardVersion;
  UNUM32 HwSerialNumber;
  CHAR8 HwName[64];
  UNUM32 HwVersion;
  UNUM32 HwDate;
  UNUM32 HwInterface;
  CHAR8 FwName[64];
  UNUM32 FwVersion;
  UNUM32 FwDate;
  CHAR8 VendorName[64];
  CHAR8 PDUApiSwName[64];
  UNUM32 PDUApiSwVersion;
  UNUM32 PDUApiSwDate;
} PDU_VERSION_DATA;

/* Records of calls that this library answers without reading them; declared
 * only so that the prototypes below match the standard's. */
typedef struct PDU_RSC_STATUS_ITEM PDU_RSC_STATUS_ITEM;
typedef struct PDU_RSC_CONFLICT_ITEM PDU_RSC_CONFLICT_ITEM;
typedef struct PDU_UNIQUE_RESP_ID_TABLE_ITEM PDU_UNIQUE_RESP_ID_TABLE_ITEM;

/* Event callback: event code, module handle, link handle, link tag, API tag.
 * Called on a receive thread of the library with no lock held. It may call
 * any export, also while another thread disconnects or destroys its link,
 * disconnects its module or destructs the API: once such a teardown has
 * begun no new callback starts for the link, and the export waits for the
 * callback running then only after releasing its locks. It may disconnect
 * or destroy its own link or destruct the API; its thread then calls no
 * callback any more and ends once it has returned and queued what the
 * channel still held, and PDUDestruct waits for it. A link handle is not
 * handed out again while a callback of the link that had it may still run.
 * A callback must not wait for another thread that is inside such a
 * teardown export. */
typedef void(PDU_CALLCONV *CALLBACKFNC)(T_PDU_EVT eventType, UNUM32 hMod, UNUM32 hCLL,
                                        void *pCllTag, void *pAPITag);

/* ---- Exports ------------------------------------------------------------- */

/* Life cycle */
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUConstruct(CHAR8 *OptionStr, void *pAPITag);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUDestruct(void);

/* Modules */
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUModuleConnect(UNUM32 hMod);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUModuleDisconnect(UNUM32 hMod);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetModuleIds(PDU_MODULE_ITEM **pModuleIdList);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetResourceIds(UNUM32 hMod, PDU_RSC_DATA *pResourceIdData,
                                                          PDU_RSC_ID_ITEM **pResourceIdList);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetVersion(UNUM32 hMod, PDU_VERSION_DATA *pVersionData);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetTimestamp(UNUM32 hMod, UNUM32 *pTimestamp);

/* Object identifiers (no constructed API needed) */
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetObjectId(T_PDU_OBJT pduObjectType, CHAR8 *pShortname,
                                                       UNUM32 *pPduObjectId);

/* ComLogicalLinks */
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUCreateComLogicalLink(UNUM32 hMod, PDU_RSC_DATA *pRscData,
                                                                UNUM32 resourceId, void *pCllTag,
                                                                UNUM32 *phCLL,
                                                                PDU_FLAG_DATA *pCllCreateFlag);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUDestroyComLogicalLink(UNUM32 hMod, UNUM32 hCLL);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUConnect(UNUM32 hMod, UNUM32 hCLL);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUDisconnect(UNUM32 hMod, UNUM32 hCLL);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetComParam(UNUM32 hMod, UNUM32 hCLL, UNUM32 ParamId,
                                                       PDU_PARAM_ITEM **pParamItem);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUSetComParam(UNUM32 hMod, UNUM32 hCLL,
                                                       PDU_PARAM_ITEM *pParamItem);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUStartComPrimitive(UNUM32 hMod, UNUM32 hCLL,
                                                             T_PDU_COPT CoPType, UNUM32 CoPDataSize,
                                                             UNUM8 *pCoPData,
                                                             PDU_COP_CTRL_DATA *pCopCtrlData,
                                                             void *pCoPTag, UNUM32 *phCoP);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUIoCtl(UNUM32 hMod, UNUM32 hCLL, UNUM32 IoCtlCommandId,
                                                 PDU_DATA_ITEM *pInputData,
                                                 PDU_DATA_ITEM **pOutputData);

/* Events and items */
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDURegisterEventCallback(UNUM32 hMod, UNUM32 hCLL,
                                                                 CALLBACKFNC EventCallbackFunction);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetEventItem(UNUM32 hMod, UNUM32 hCLL,
                                                        PDU_EVENT_ITEM **pEventItem);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUDestroyItem(PDU_ITEM *pItem);

/* Accepted and answered with PDU_STATUS_NOERROR; they read and write nothing. */
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUCancelComPrimitive(UNUM32 hMod, UNUM32 hCLL, UNUM32 hCoP);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDULockResource(UNUM32 hMod, UNUM32 hCLL, UNUM32 LockMask);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUUnlockResource(UNUM32 hMod, UNUM32 hCLL, UNUM32 LockMask);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetConflictingResources(
    UNUM32 ResourceId, PDU_MODULE_ITEM *pInputModuleList, PDU_RSC_CONFLICT_ITEM **pOutputConflictList);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetLastError(UNUM32 hMod, UNUM32 hCLL, UNUM32 *pErrorCode,
                                                        UNUM32 *phCoP, UNUM32 *pTimestamp,
                                                        UNUM32 *pExtraErrorInfo);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetResourceStatus(PDU_RSC_STATUS_ITEM *pResourceStatus);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetStatus(UNUM32 hMod, UNUM32 hCLL, UNUM32 hCoP,
                                                     T_PDU_STATUS *pStatusCode, UNUM32 *pTimestamp,
                                                     UNUM32 *pExtraInfo);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUGetUniqueRespIdTable(
    UNUM32 hMod, UNUM32 hCLL, PDU_UNIQUE_RESP_ID_TABLE_ITEM **pUniqueRespIdTable);
PDU_API_EXPORT T_PDU_ERROR PDU_CALLCONV PDUSetUniqueRespIdTable(
    UNUM32 hMod, UNUM32 hCLL, PDU_UNIQUE_RESP_ID_TABLE_ITEM *pUniqueRespIdTable);

/* Entry table: the three entry points an application may reach through one
 * symbol. The table is static and read-only; get_dpdu_api takes no lock and
 * answers the same address in every state. */
typedef T_PDU_ERROR(PDU_CALLCONV *PDU_CONSTRUCT_FN)(CHAR8 *OptionStr, void *pAPITag);
typedef T_PDU_ERROR(PDU_CALLCONV *PDU_DESTRUCT_FN)(void);
typedef T_PDU_ERROR(PDU_CALLCONV *PDU_MODULE_CONNECT_FN)(UNUM32 hMod);

typedef struct DPDU_API_TABLE {
  PDU_CONSTRUCT_FN PDUConstruct;
  PDU_DESTRUCT_FN PDUDestruct;
  PDU_MODULE_CONNECT_FN PDUModuleConnect;
} DPDU_API_TABLE;

PDU_API_EXPORT const DPDU_API_TABLE *PDU_CALLCONV get_dpdu_api(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layout checks ------------------------------------------------------- */

#ifdef __cplusplus
#  define PDU_LAYOUT_ASSERT(cond, what) static_assert(cond, what)
#else
#  define PDU_LAYOUT_ASSERT(cond, what) _Static_assert(cond, what)
#endif
#define PDU_SIZE_IS(type, n32, n64) \
  PDU_LAYOUT_ASSERT(sizeof(type) == PDU_PICK(n32, n64), "size of " #type)
#define PDU_OFFSET_IS(type, field, n32, n64) \
  PDU_LAYOUT_ASSERT(offsetof(type, field) == PDU_PICK(n32, n64), "offset of " #type "." #field)

#if UINTPTR_MAX == 0xFFFFFFFFu
#  define PDU_PICK(n32, n64) (n32)
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#  define PDU_PICK(n32, n64) (n64)
#else
#  error "velmora: records are laid out for 32-bit and 64-bit pointers only"
#endif

PDU_SIZE_IS(PDU_ITEM, 4, 4);
PDU_OFFSET_IS(PDU_ITEM, ItemType, 0, 0);

PDU_SIZE_IS(PDU_PARAM_ITEM, 20, 24);
PDU_OFFSET_IS(PDU_PARAM_ITEM, ItemType, 0, 0);
PDU_OFFSET_IS(PDU_PARAM_ITEM, ComParamId, 4, 4);
PDU_OFFSET_IS(PDU_PARAM_ITEM, ComParamDataType, 8, 8);
PDU_OFFSET_IS(PDU_PARAM_ITEM, ComParamClass, 12, 12);
PDU_OFFSET_IS(PDU_PARAM_ITEM, pComParamData, 16, 16);

PDU_SIZE_IS(PDU_EVENT_ITEM, 20, 32);
PDU_OFFSET_IS(PDU_EVENT_ITEM, ItemType, 0, 0);
PDU_OFFSET_IS(PDU_EVENT_ITEM, hCop, 4, 4);
PDU_OFFSET_IS(PDU_EVENT_ITEM, pCoPTag, 8, 8);
PDU_OFFSET_IS(PDU_EVENT_ITEM, Timestamp, 12, 16);
PDU_OFFSET_IS(PDU_EVENT_ITEM, pData, 16, 24);

PDU_SIZE_IS(PDU_FLAG_DATA, 8, 16);
PDU_OFFSET_IS(PDU_FLAG_DATA, NumFlagBytes, 0, 0);
PDU_OFFSET_IS(PDU_FLAG_DATA, pFlagData, 4, 8);

PDU_SIZE_IS(PDU_RESULT_DATA, 44, 72);
PDU_OFFSET_IS(PDU_RESULT_DATA, RxFlag, 0, 0);
PDU_OFFSET_IS(PDU_RESULT_DATA, UniqueRespIdentifier, 8, 16);
PDU_OFFSET_IS(PDU_RESULT_DATA, AcceptanceId, 12, 20);
PDU_OFFSET_IS(PDU_RESULT_DATA, TimestampFlags, 16, 24);
PDU_OFFSET_IS(PDU_RESULT_DATA, TxMsgDoneTimestamp, 24, 40);
PDU_OFFSET_IS(PDU_RESULT_DATA, StartMsgTimestamp, 28, 44);
PDU_OFFSET_IS(PDU_RESULT_DATA, pExtraInfo, 32, 48);
PDU_OFFSET_IS(PDU_RESULT_DATA, NumDataBytes, 36, 56);
PDU_OFFSET_IS(PDU_RESULT_DATA, pDataBytes, 40, 64);

PDU_SIZE_IS(PDU_EXTRA_INFO, 16, 24);
PDU_OFFSET_IS(PDU_EXTRA_INFO, NumHeaderBytes, 0, 0);
PDU_OFFSET_IS(PDU_EXTRA_INFO, NumFooterBytes, 4, 4);
PDU_OFFSET_IS(PDU_EXTRA_INFO, pHeaderBytes, 8, 8);
PDU_OFFSET_IS(PDU_EXTRA_INFO, pFooterBytes, 12, 16);

PDU_SIZE_IS(PDU_ERROR_DATA, 8, 8);
PDU_OFFSET_IS(PDU_ERROR_DATA, ErrorCodeId, 0, 0);
PDU_OFFSET_IS(PDU_ERROR_DATA, ExtraErrorInfoId, 4, 4);

PDU_SIZE_IS(PDU_MODULE_ITEM, 12, 16);
PDU_OFFSET_IS(PDU_MODULE_ITEM, ItemType, 0, 0);
PDU_OFFSET_IS(PDU_MODULE_ITEM, NumEntries, 4, 4);
PDU_OFFSET_IS(PDU_MODULE_ITEM, pModuleData, 8, 8);

PDU_SIZE_IS(PDU_MODULE_DATA, 20, 32);
PDU_OFFSET_IS(PDU_MODULE_DATA, ModuleTypeId, 0, 0);
PDU_OFFSET_IS(PDU_MODULE_DATA, hMod, 4, 4);
PDU_OFFSET_IS(PDU_MODULE_DATA, pVendorModuleName, 8, 8);
PDU_OFFSET_IS(PDU_MODULE_DATA, pVendorAdditionalInfo, 12, 16);
PDU_OFFSET_IS(PDU_MODULE_DATA, ModuleStatus, 16, 24);

PDU_SIZE_IS(PDU_RSC_ID_ITEM, 12, 16);
PDU_OFFSET_IS(PDU_RSC_ID_ITEM, ItemType, 0, 0);
PDU_OFFSET_IS(PDU_RSC_ID_ITEM, NumModules, 4, 4);
PDU_OFFSET_IS(PDU_RSC_ID_ITEM, pResourceIdDataArray, 8, 8);

PDU_SIZE_IS(PDU_RSC_ID_ITEM_DATA, 12, 16);
PDU_OFFSET_IS(PDU_RSC_ID_ITEM_DATA, hMod, 0, 0);
PDU_OFFSET_IS(PDU_RSC_ID_ITEM_DATA, NumIds, 4, 4);
PDU_OFFSET_IS(PDU_RSC_ID_ITEM_DATA, pResourceIdArray, 8, 8);

PDU_OFFSET_IS(PDU_RSC_DATA, BusTypeId, 0, 0);
PDU_OFFSET_IS(PDU_RSC_DATA, ProtocolId, 4, 4);

PDU_OFFSET_IS(PDU_COP_CTRL_DATA, Time, 0, 0);
PDU_OFFSET_IS(PDU_COP_CTRL_DATA, NumSendCycles, 4, 4);
PDU_OFFSET_IS(PDU_COP_CTRL_DATA, NumReceiveCycles, 8, 8);
PDU_OFFSET_IS(PDU_COP_CTRL_DATA, TempParamUpdate, 12, 12);
PDU_OFFSET_IS(PDU_COP_CTRL_DATA, TxFlag, 16, 16);
PDU_OFFSET_IS(PDU_COP_CTRL_DATA, TxFlag.NumFlagBytes, 16, 16);
PDU_OFFSET_IS(PDU_COP_CTRL_DATA, TxFlag.pFlagData, 20, 24);

PDU_OFFSET_IS(PDU_DATA_ITEM, ItemType, 0, 0);

PDU_SIZE_IS(PDU_VERSION_DATA, 296, 296);
PDU_OFFSET_IS(PDU_VERSION_DATA, MVCI_Part1StandardVersion, 0, 0);
PDU_OFFSET_IS(PDU_VERSION_DATA, MVCI_Part2StandardVersion, 4, 4);
PDU_OFFSET_IS(PDU_VERSION_DATA, HwSerialNumber, 8, 8);
PDU_OFFSET_IS(PDU_VERSION_DATA, HwName, 12, 12);
PDU_OFFSET_IS(PDU_VERSION_DATA, HwVersion, 76, 76);
PDU_OFFSET_IS(PDU_VERSION_DATA, HwDate, 80, 80);
PDU_OFFSET_IS(PDU_VERSION_DATA, HwInterface, 84, 84);
PDU_OFFSET_IS(PDU_VERSION_DATA, FwName, 88, 88);
PDU_OFFSET_IS(PDU_VERSION_DATA, FwVersion, 152, 152);
PDU_OFFSET_IS(PDU_VERSION_DATA, FwDate, 156, 156);
PDU_OFFSET_IS(PDU_VERSION_DATA, VendorName, 160, 160);
PDU_OFFSET_IS(PDU_VERSION_DATA, PDUApiSwName, 224, 224);
PDU_OFFSET_IS(PDU_VERSION_DATA, PDUApiSwVersion, 288, 288);
PDU_OFFSET_IS(PDU_VERSION_DATA, PDUApiSwDate, 292, 292);

#undef PDU_SIZE_IS
#undef PDU_OFFSET_IS
#undef PDU_PICK
#undef PDU_LAYOUT_ASSERT

#endif /* VELMORA_PDU_API_H */
