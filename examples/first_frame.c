/* A first D-PDU application (Linux): loads the library by the file name
 * given as its first argument, lists the modules, connects a raw CAN link
 * on each of the first two, sends one frame on the first link, takes it
 * from the second link's event queue, prints it and tears everything down.
 * It needs only the header and the dynamic loader. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <dlfcn.h>
#include <stdio.h>
#include <time.h>
#include <velmora/pdu_api.h>

/* The exports used, found by name; each pointer has the header's type. */
#define EXPORTS(X)                                                                              \
  X(PDUConstruct) X(PDUDestruct) X(PDUGetModuleIds) X(PDUModuleConnect) X(PDUModuleDisconnect) \
  X(PDUGetObjectId) X(PDUCreateComLogicalLink) X(PDUDestroyComLogicalLink) X(PDUConnect)       \
  X(PDUDisconnect) X(PDUStartComPrimitive) X(PDUGetEventItem) X(PDUDestroyItem)
#define DECLARE(name) static __typeof__(&name) p##name;
EXPORTS(DECLARE)

static int find_exports(void *library) {
#define FIND(name) if (!(p##name = (__typeof__(&name))dlsym(library, #name))) return 0;
  EXPORTS(FIND)
  return 1;
}

static int failed(T_PDU_ERROR rc, const char *call) {
  if (rc != PDU_STATUS_NOERROR) fprintf(stderr, "%s failed: 0x%X\n", call, (unsigned)rc);
  return rc != PDU_STATUS_NOERROR;
}

/* Waits up to 2 s for the next item of a link's event queue. */
static PDU_EVENT_ITEM *next_item(UNUM32 h_mod, UNUM32 h_cll) {
  const struct timespec ms = {0, 1000000};
  PDU_EVENT_ITEM *item = NULL;
  int i;
  for (i = 0; i < 2000; ++i) {
    if (pPDUGetEventItem(h_mod, h_cll, &item) == PDU_STATUS_NOERROR) return item;
    nanosleep(&ms, NULL);
  }
  return NULL;
}

static void print_frame(const PDU_EVENT_ITEM *item) {
  const PDU_RESULT_DATA *result = item->pData;
  const UNUM8 *bytes = result->pDataBytes;
  UNUM32 id = (UNUM32)bytes[0] << 24 | (UNUM32)bytes[1] << 16 | (UNUM32)bytes[2] << 8 | bytes[3];
  int extended = result->RxFlag.pFlagData[2] & 0x01;
  UNUM32 i;
  printf("received: id 0x%X (%s), %u data bytes:", (unsigned)id, extended ? "29-bit" : "11-bit",
         (unsigned)(result->NumDataBytes - 4));
  for (i = 4; i < result->NumDataBytes; ++i) printf(" %02X", bytes[i]);
  printf(", at %u us\n", (unsigned)item->Timestamp);
}

/* Prints the modules and keeps the handles of the first two. */
static int list_modules(UNUM32 h_mod[2]) {
  PDU_MODULE_ITEM *modules = NULL;
  UNUM32 i;
  int enough;
  if (failed(pPDUGetModuleIds(&modules), "PDUGetModuleIds")) return 0;
  printf("%u modules:\n", (unsigned)modules->NumEntries);
  for (i = 0; i < modules->NumEntries; ++i) {
    printf("  hMod %u: %s\n", (unsigned)modules->pModuleData[i].hMod, modules->pModuleData[i].pVendorModuleName);
    if (i < 2) h_mod[i] = modules->pModuleData[i].hMod;
  }
  enough = modules->NumEntries >= 2;
  if (!enough) fprintf(stderr, "two modules are needed\n");
  pPDUDestroyItem((PDU_ITEM *)modules);
  return enough;
}

/* Sends one frame on link 0 and takes it from link 1. */
static int send_and_receive(const UNUM32 h_mod[2], const UNUM32 h_cll[2]) {
  /* The identifier 0x123, most significant byte first, then the payload. */
  UNUM8 data[] = {0x00, 0x00, 0x01, 0x23, 0x11, 0x22, 0x33};
  UNUM32 h_cop;
  PDU_EVENT_ITEM *item;
  if (failed(pPDUStartComPrimitive(h_mod[0], h_cll[0], 0x8004 /* not looked at */, sizeof data, data, NULL,
                                   NULL, &h_cop), "PDUStartComPrimitive")) return 0;
  printf("sent: id 0x123, 3 data bytes, ComPrimitive %u\n", (unsigned)h_cop);
  item = next_item(h_mod[1], h_cll[1]);
  if (!item || item->ItemType != PDU_IT_RESULT) {
    fprintf(stderr, "no frame received\n");
    if (item) pPDUDestroyItem((PDU_ITEM *)item);
    return 0;
  }
  print_frame(item);
  pPDUDestroyItem((PDU_ITEM *)item);
  return 1;
}

int main(int argc, char **argv) {
  void *library;
  PDU_FLAG_DATA no_flags = {0, NULL};
  UNUM32 resource = PDU_ID_UNDEF, h_mod[2], h_cll[2] = {PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF}, i;
  int ok;

  if (argc != 2) {
    fprintf(stderr, "usage: %s <file of the D-PDU API library>\n", argv[0]);
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW);
  if (!library || !find_exports(library)) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  if (failed(pPDUConstruct(NULL, NULL), "PDUConstruct")) return 1;
  ok = list_modules(h_mod);

  pPDUGetObjectId(PDU_OBJT_RESOURCE, "ISO_RAWCAN_CAN1", &resource);
  for (i = 0; ok && i < 2; ++i) {
    ok = !failed(pPDUModuleConnect(h_mod[i]), "PDUModuleConnect") &&
         !failed(pPDUCreateComLogicalLink(h_mod[i], NULL, resource, NULL, &h_cll[i], &no_flags),
                 "PDUCreateComLogicalLink") &&
         !failed(pPDUConnect(h_mod[i], h_cll[i]), "PDUConnect");
  }
  ok = ok && send_and_receive(h_mod, h_cll);

  for (i = 0; i < 2; ++i) {
    if (h_cll[i] == PDU_HANDLE_UNDEF) continue;
    pPDUDisconnect(h_mod[i], h_cll[i]);
    pPDUDestroyComLogicalLink(h_mod[i], h_cll[i]);
    pPDUModuleDisconnect(h_mod[i]);
  }
  ok = !failed(pPDUDestruct(), "PDUDestruct") && ok;
  dlclose(library);
  return ok ? 0 : 1;
}
