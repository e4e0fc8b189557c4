/* A minimal D-PDU application session: load the library by file name,
 * construct the API, look up the object id of every short name the library
 * defines, list the modules, and destruct.
 *
 *   dpdu_session <path of libvelmora.so or velmora.dll>
 */
#include <velmora/pdu_api.h>

#include <stdio.h>

#if defined(_WIN32)
#include <windows.h>
typedef HMODULE Library;
static Library open_library(const char *file) { return LoadLibraryA(file); }
static void *find_symbol(Library library, const char *name) {
  return (void *)GetProcAddress(library, name);
}
static void close_library(Library library) { FreeLibrary(library); }
#else
#include <dlfcn.h>
typedef void *Library;
static Library open_library(const char *file) { return dlopen(file, RTLD_NOW); }
static void *find_symbol(Library library, const char *name) { return dlsym(library, name); }
static void close_library(Library library) { dlclose(library); }
#endif

typedef const DPDU_API_TABLE *(*GetDpduApiFn)(void);
typedef T_PDU_ERROR (*GetObjectIdFn)(T_PDU_OBJT type, CHAR8 *short_name, UNUM32 *id);
typedef T_PDU_ERROR (*GetModuleIdsFn)(PDU_MODULE_ITEM **list);
typedef T_PDU_ERROR (*DestroyItemFn)(PDU_ITEM *item);

struct ShortName {
  T_PDU_OBJT type;
  const char *type_name;
  const char *name;
};

static const struct ShortName SHORT_NAMES[] = {
    {PDU_OBJT_PROTOCOL, "protocol", "ISO_11898_RAW"},
    {PDU_OBJT_PROTOCOL, "protocol", "ISO_15765_2"},
    {PDU_OBJT_BUSTYPE, "bus type", "ISO_11898_2_DWCAN"},
    {PDU_OBJT_RESOURCE, "resource", "ISO_RAWCAN_CAN1"},
    {PDU_OBJT_IO_CTRL, "I/O control", "PDU_IOCTL_RESET"},
    {PDU_OBJT_IO_CTRL, "I/O control", "PDU_IOCTL_CLEAR_TX_QUEUE"},
    {PDU_OBJT_IO_CTRL, "I/O control", "PDU_IOCTL_START_MSG_FILTER"},
    {PDU_OBJT_IO_CTRL, "I/O control", "PDU_IOCTL_STOP_MSG_FILTER"},
    {PDU_OBJT_IO_CTRL, "I/O control", "PDU_IOCTL_CLEAR_MSG_FILTER"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_CyclicRespTimeout"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_Loopback"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_P2Max"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_CanFillerByte"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_CanFillerByteHandling"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_CanPhysReqExtAddr"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_CanPhysReqFormat"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_CanPhysReqId"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_CanRespUUDTExtAddr"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_CanRespUUDTFormat"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_CanRespUUDTId"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_SendRemoteFrame"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_CANFDTxMaxDataLength"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_Baudrate"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_BitSamplePoint"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_ListenOnly"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_SamplesPerBit"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_SyncJumpWidth"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_CANFDBaudrate"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_CANFDBitSamplePoint"},
    {PDU_OBJT_COMPARAM, "ComParam", "CP_CANFDSyncJumpWidth"},
};

static void print_object_ids(Library library) {
  GetObjectIdFn get_object_id = (GetObjectIdFn)find_symbol(library, "PDUGetObjectId");
  size_t i;
  printf("Object ids:\n");
  if (!get_object_id) {
    printf("  PDUGetObjectId is not available in this library\n");
    return;
  }
  for (i = 0; i < sizeof SHORT_NAMES / sizeof SHORT_NAMES[0]; ++i) {
    UNUM32 id = 0;
    T_PDU_ERROR rc = get_object_id(SHORT_NAMES[i].type, (CHAR8 *)SHORT_NAMES[i].name, &id);
    if (rc != PDU_STATUS_NOERROR) {
      printf("  %-12s %-28s error 0x%02X\n", SHORT_NAMES[i].type_name, SHORT_NAMES[i].name, (unsigned)rc);
    } else {
      printf("  %-12s %-28s %u\n", SHORT_NAMES[i].type_name, SHORT_NAMES[i].name, (unsigned)id);
    }
  }
}

static void print_modules(Library library) {
  GetModuleIdsFn get_module_ids = (GetModuleIdsFn)find_symbol(library, "PDUGetModuleIds");
  DestroyItemFn destroy_item = (DestroyItemFn)find_symbol(library, "PDUDestroyItem");
  PDU_MODULE_ITEM *modules = NULL;
  T_PDU_ERROR rc;
  UNUM32 i;
  printf("Modules:\n");
  if (!get_module_ids) {
    printf("  PDUGetModuleIds is not available in this library\n");
    return;
  }
  rc = get_module_ids(&modules);
  if (rc != PDU_STATUS_NOERROR || !modules) {
    printf("  PDUGetModuleIds failed: 0x%02X\n", (unsigned)rc);
    return;
  }
  if (modules->NumEntries == 0) printf("  none\n");
  for (i = 0; i < modules->NumEntries; ++i) {
    const PDU_MODULE_DATA *m = &modules->pModuleData[i];
    printf("  hMod %u: type %u, status 0x%04X, %s\n", (unsigned)m->hMod, (unsigned)m->ModuleTypeId,
           (unsigned)m->ModuleStatus, m->pVendorModuleName ? m->pVendorModuleName : "");
  }
  if (destroy_item) destroy_item((PDU_ITEM *)modules);
}

int main(int argc, char **argv) {
  Library library;
  GetDpduApiFn get_dpdu_api_fn;
  const DPDU_API_TABLE *api;
  T_PDU_ERROR rc;
  int tag = 0;

  if (argc < 2) {
    fprintf(stderr, "usage: %s <D-PDU API library file>\n", argv[0]);
    return 2;
  }
  library = open_library(argv[1]);
  if (!library) {
    fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  get_dpdu_api_fn = (GetDpduApiFn)find_symbol(library, "get_dpdu_api");
  api = get_dpdu_api_fn ? get_dpdu_api_fn() : NULL;
  if (!api || !api->PDUConstruct || !api->PDUDestruct) {
    fprintf(stderr, "%s has no D-PDU entry table\n", argv[1]);
    close_library(library);
    return 1;
  }

  rc = api->PDUConstruct(NULL, &tag);
  printf("PDUConstruct: 0x%02X\n", (unsigned)rc);
  if (rc != PDU_STATUS_NOERROR) {
    close_library(library);
    return 1;
  }
  print_object_ids(library);
  print_modules(library);
  rc = api->PDUDestruct();
  printf("PDUDestruct: 0x%02X\n", (unsigned)rc);
  /* Once modules have been listed the library holds its CAN driver binding
   * for the life of the process, so it is not unloaded. */
  return rc == PDU_STATUS_NOERROR ? 0 : 1;
}
