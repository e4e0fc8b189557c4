/* A D-PDU application session on the raw CAN resource, as a diagnostic
 * application would run it: load the library by file name, construct the
 * API, list the modules, connect two modules on one bus, open a raw CAN
 * ComLogicalLink on each, set their ComParams, connect them, send frames as
 * ComPrimitives on one and watch what both receive (event callback plus
 * PDUGetEventItem, one line per frame like a CAN monitor, transmit
 * confirmations with their ComPrimitive tags), then disconnect, destroy the
 * links and destruct, releasing every item.
 *
 *   dpdu_session <path of libvelmora.so or velmora.dll>
 *
 * Plain C: only the public header, no link-time dependency on the library.
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#endif

#include <velmora/pdu_api.h>

#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
/* On Windows a library is the module handle LoadLibraryA returns; main treats a null handle as a
   failed load. */
typedef HMODULE Library;
static Library open_library(const char *file) { return LoadLibraryA(file); }
/* GetProcAddress returns a function pointer, cast here to a data pointer so that bind_library can
   store every entry through the same void ** slot. */
static void *find_symbol(Library library, const char *name) {
  return (void *)GetProcAddress(library, name);
}
static void close_library(Library library) { FreeLibrary(library); }
static void pause_ms(unsigned ms) { Sleep(ms); }
#else
#include <dlfcn.h>
#include <time.h>
typedef void *Library;
/* RTLD_NOW resolves every symbol of the library at load time, so an unresolved dependency fails
   here and not at a later call. */
static Library open_library(const char *file) { return dlopen(file, RTLD_NOW); }
static void *find_symbol(Library library, const char *name) { return dlsym(library, name); }
static void close_library(Library library) { dlclose(library); }
static void pause_ms(unsigned ms) {
  /* Splits milliseconds into whole seconds and nanoseconds, e.g. 1500 ms becomes 1 s and 500000000
     ns, keeping the nanosecond part below one second. */
  struct timespec wait = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  /* An interrupted sleep is not resumed; the only caller polls, so a shorter pause just means an
     earlier look. */
  nanosleep(&wait, NULL);
}
#endif

/* ---- The library's functions ----------------------------------------- */

typedef const DPDU_API_TABLE *(*GetDpduApiFn)(void);

/* The entry points the session calls, filled once by bind_library before any of them is used;
   every call in the program goes through this one global table. */
static struct {
  T_PDU_ERROR (*PDUConstruct)(CHAR8 *, void *);
  T_PDU_ERROR (*PDUDestruct)(void);
  T_PDU_ERROR (*PDUModuleConnect)(UNUM32);
  T_PDU_ERROR (*PDUModuleDisconnect)(UNUM32);
  T_PDU_ERROR (*PDUGetModuleIds)(PDU_MODULE_ITEM **);
  T_PDU_ERROR (*PDUGetObjectId)(T_PDU_OBJT, CHAR8 *, UNUM32 *);
  T_PDU_ERROR (*PDUCreateComLogicalLink)(UNUM32, PDU_RSC_DATA *, UNUM32, void *, UNUM32 *, PDU_FLAG_DATA *);
  T_PDU_ERROR (*PDUDestroyComLogicalLink)(UNUM32, UNUM32);
  T_PDU_ERROR (*PDUConnect)(UNUM32, UNUM32);
  T_PDU_ERROR (*PDUDisconnect)(UNUM32, UNUM32);
  T_PDU_ERROR (*PDUGetComParam)(UNUM32, UNUM32, UNUM32, PDU_PARAM_ITEM **);
  T_PDU_ERROR (*PDUSetComParam)(UNUM32, UNUM32, PDU_PARAM_ITEM *);
  T_PDU_ERROR (*PDUStartComPrimitive)(UNUM32, UNUM32, T_PDU_COPT, UNUM32, UNUM8 *, PDU_COP_CTRL_DATA *, void *,
                                      UNUM32 *);
  T_PDU_ERROR (*PDURegisterEventCallback)(UNUM32, UNUM32, CALLBACKFNC);
  T_PDU_ERROR (*PDUGetEventItem)(UNUM32, UNUM32, PDU_EVENT_ITEM **);
  T_PDU_ERROR (*PDUDestroyItem)(PDU_ITEM *);
} pdu;

/* Pairs an exported name with the slot in pdu that receives its address. */
struct Symbol {
  const char *name;
  void **address;
};

/* Returns 1 when every function the session needs has an address, 0 after printing what is
   missing; the first missing symbol stops the binding, leaving the later slots null. */
static int bind_library(Library library) {
  const struct Symbol symbols[] = {
      {"PDUModuleDisconnect", (void **)&pdu.PDUModuleDisconnect},
      {"PDUGetModuleIds", (void **)&pdu.PDUGetModuleIds},
      {"PDUGetObjectId", (void **)&pdu.PDUGetObjectId},
      {"PDUCreateComLogicalLink", (void **)&pdu.PDUCreateComLogicalLink},
      {"PDUDestroyComLogicalLink", (void **)&pdu.PDUDestroyComLogicalLink},
      {"PDUConnect", (void **)&pdu.PDUConnect},
      {"PDUDisconnect", (void **)&pdu.PDUDisconnect},
      {"PDUGetComParam", (void **)&pdu.PDUGetComParam},
      {"PDUSetComParam", (void **)&pdu.PDUSetComParam},
      {"PDUStartComPrimitive", (void **)&pdu.PDUStartComPrimitive},
      {"PDURegisterEventCallback", (void **)&pdu.PDURegisterEventCallback},
      {"PDUGetEventItem", (void **)&pdu.PDUGetEventItem},
      {"PDUDestroyItem", (void **)&pdu.PDUDestroyItem},
  };
  /* The three life-cycle functions come from the table that get_dpdu_api returns; the other
     thirteen come from plain exports looked up by name. */
  GetDpduApiFn get_dpdu_api_fn = (GetDpduApiFn)find_symbol(library, "get_dpdu_api");
  const DPDU_API_TABLE *table = get_dpdu_api_fn ? get_dpdu_api_fn() : NULL;
  size_t i;
  /* All three are required because main calls each of them once construction has succeeded. */
  if (!table || !table->PDUConstruct || !table->PDUDestruct || !table->PDUModuleConnect) {
    fprintf(stderr, "the library has no complete D-PDU entry table\n");
    return 0;
  }
  /* The entry table gives the three functions of the life cycle. */
  pdu.PDUConstruct = table->PDUConstruct;
  pdu.PDUDestruct = table->PDUDestruct;
  pdu.PDUModuleConnect = table->PDUModuleConnect;
  /* sizeof symbols / sizeof symbols[0] is the entry count, 13 here. */
  for (i = 0; i < sizeof symbols / sizeof symbols[0]; ++i) {
    *symbols[i].address = find_symbol(library, symbols[i].name);
    if (!*symbols[i].address) {
      fprintf(stderr, "the library does not export %s\n", symbols[i].name);
      return 0;
    }
  }
  return 1;
}

/* ---- Reporting --------------------------------------------------------- */

static int failures = 0;

/* Names the codes this session expects or may meet; any other code prints as "other", while report
   still shows its number. */
static const char *error_name(T_PDU_ERROR rc) {
  switch (rc) {
    case PDU_STATUS_NOERROR: return "PDU_STATUS_NOERROR";
    case PDU_ERR_FCT_FAILED: return "PDU_ERR_FCT_FAILED";
    case PDU_ERR_PDUAPI_NOT_CONSTRUCTED: return "PDU_ERR_PDUAPI_NOT_CONSTRUCTED";
    case PDU_ERR_SHARING_VIOLATION: return "PDU_ERR_SHARING_VIOLATION";
    case PDU_ERR_RESOURCE_BUSY: return "PDU_ERR_RESOURCE_BUSY";
    case PDU_ERR_INVALID_PARAMETERS: return "PDU_ERR_INVALID_PARAMETERS";
    case PDU_ERR_INVALID_HANDLE: return "PDU_ERR_INVALID_HANDLE";
    case PDU_ERR_TX_QUEUE_FULL: return "PDU_ERR_TX_QUEUE_FULL";
    case PDU_ERR_EVENT_QUEUE_EMPTY: return "PDU_ERR_EVENT_QUEUE_EMPTY";
    default: return "other";
  }
}

/* Prints "<what>: 0xNN" and counts a result other than `expected`. */
static T_PDU_ERROR report(T_PDU_ERROR rc, T_PDU_ERROR expected, const char *what, ...) {
  /* Text longer than 159 characters is cut by vsnprintf; only the printed line is affected. */
  char text[160];
  va_list args;
  va_start(args, what);
  vsnprintf(text, sizeof text, what, args);
  va_end(args);
  printf("%s: 0x%02X %s\n", text, (unsigned)rc, error_name(rc));
  /* An expected error, such as PDU_ERR_INVALID_PARAMETERS for the short ComPrimitive, is not
     counted; the count decides the exit status of main. */
  if (rc != expected) ++failures;
  return rc;
}

/* ---- Links and the event monitor --------------------------------------- */

/* One ComLogicalLink of the session. Its event callback runs on the
 * library's receive thread of that link: it takes the items with
 * PDUGetEventItem and prints them. The items then wait in a small ring
 * until the main thread releases them and counts them; the callback could
 * as well release them itself, since a callback may call any export. */
#define RING_SIZE 256

/* written and released count up without being wrapped back: their difference is the number of
   items waiting, 0 to RING_SIZE, and an item's slot is its count modulo RING_SIZE. Because 256
   divides 2^32, the slot stays right when the unsigned counts overflow. */
struct Link {
  const char *name;
  UNUM32 h_mod;
  UNUM32 h_cll;
  PDU_EVENT_ITEM *ring[RING_SIZE];
  atomic_uint written; /* by the callback */
  atomic_uint released; /* by the main thread */
};

/* Index 0 is link A and index 1 link B; the address of each is the ComLogicalLink tag given in
   open_link, which returns to on_event as cll_tag. */
static struct Link links[2];
/* items_taken grows in the callbacks and items_released in release_items; wait_for_quiet watches
   items_taken, and main compares the two at the end. */
static atomic_uint items_taken;
static atomic_uint items_released;

/* Returns NULL for a handle pair that belongs to neither link. */
static struct Link *link_of(UNUM32 h_mod, UNUM32 h_cll) {
  int i;
  for (i = 0; i < 2; ++i) {
    if (links[i].h_mod == h_mod && links[i].h_cll == h_cll) return &links[i];
  }
  return NULL;
}

static void print_item(const struct Link *link, const PDU_EVENT_ITEM *item) {
  char line[512];
  /* Each snprintf appends at offset n into the one fixed line buffer. */
  int n = snprintf(line, sizeof line, "  %-4s %10u  ", link->name, (unsigned)item->Timestamp);
  if (item->ItemType == PDU_IT_ERROR) {
    const PDU_ERROR_DATA *error = (const PDU_ERROR_DATA *)item->pData;
    n += snprintf(line + n, sizeof line - n, "ERROR  hCop %-5s error 0x%X/%u", "", (unsigned)error->ErrorCodeId,
                  (unsigned)error->ExtraErrorInfoId);
    /* An ERROR item names a ComPrimitive only when it carries a defined hCop. */
    if (item->hCop != PDU_HANDLE_UNDEF) n += snprintf(line + n, sizeof line - n, " of ComPrimitive %u", (unsigned)item->hCop);
  } else if (item->ItemType == PDU_IT_RESULT) {
    const PDU_RESULT_DATA *result = (const PDU_RESULT_DATA *)item->pData;
    const UNUM8 *bytes = result->pDataBytes;
    /* The first four data bytes are the identifier, most significant first, as send_frame writes
       them: bytes 00 00 07 E0 give 0x7E0. */
    UNUM32 id = ((UNUM32)bytes[0] << 24) | ((UNUM32)bytes[1] << 16) | ((UNUM32)bytes[2] << 8) | bytes[3];
    /* RxFlag byte 2 bit 0 marks a 29-bit identifier, printed with eight hex digits instead of
       three. */
    int extended = result->RxFlag.NumFlagBytes >= 3 && (result->RxFlag.pFlagData[2] & 0x01);
    UNUM32 i;
    /* A result without a ComPrimitive handle is a received frame; one with a handle is a transmit
       confirmation of that ComPrimitive. */
    if (item->hCop == PDU_HANDLE_UNDEF) {
      n += snprintf(line + n, sizeof line - n, "RX     %-10s ", "");
    } else {
      n += snprintf(line + n, sizeof line - n, "TX ok  hCop %-5u ", (unsigned)item->hCop);
    }
    n += snprintf(line + n, sizeof line - n, extended ? "%08X" : "     %03X", (unsigned)id);
    /* The payload length is the data bytes after the four identifier bytes. */
    n += snprintf(line + n, sizeof line - n, "  [%u] ", (unsigned)(result->NumDataBytes - 4));
    /* Stops adding bytes once fewer than four characters of room remain, enough for one " %02X"
       and the terminator. */
    for (i = 4; i < result->NumDataBytes && n < (int)sizeof line - 4; ++i) {
      n += snprintf(line + n, sizeof line - n, " %02X", bytes[i]);
    }
  }
  /* The tag is the string send_frame passed to PDUStartComPrimitive, so a confirmation shows which
     send it answers. */
  if (item->pCoPTag) snprintf(line + n, sizeof line - n, "   tag \"%s\"", (const char *)item->pCoPTag);
  printf("%s\n", line);
}

/* Runs on the link's receive thread. Only PDU_EVT_DATA_AVAILABLE is handled, and only when cll_tag
   is the Link whose handles match the event's, so any other event or tag is ignored. */
static void PDU_CALLCONV on_event(T_PDU_EVT event, UNUM32 h_mod, UNUM32 h_cll, void *cll_tag, void *api_tag) {
  struct Link *link = (struct Link *)cll_tag;
  PDU_EVENT_ITEM *item = NULL;
  (void)api_tag;
  if (event != PDU_EVT_DATA_AVAILABLE || !link || link != link_of(h_mod, h_cll)) return;
  /* Drains the link's event queue until PDUGetEventItem returns anything but PDU_STATUS_NOERROR,
     such as an empty queue, or the ring is full. */
  for (;;) {
    unsigned written = atomic_load(&link->written);
    /* With 256 items waiting there is no free slot; the remaining items stay in the library's
       queue until a later call. */
    if (written - atomic_load(&link->released) == RING_SIZE) return; /* taken on the next call */
    if (pdu.PDUGetEventItem(h_mod, h_cll, &item) != PDU_STATUS_NOERROR) return;
    print_item(link, item);
    /* The slot is filled before written is advanced, so the main thread, which reads written,
       never counts a slot not yet filled. */
    link->ring[written % RING_SIZE] = item;
    atomic_store(&link->written, written + 1);
    atomic_fetch_add(&items_taken, 1);
  }
}

/* Releases every item between released and written, in order. released advances even when
   PDUDestroyItem fails, so a failing item is not tried again and is missing from items_released. */
static void release_items(struct Link *link) {
  unsigned released = atomic_load(&link->released);
  while (released != atomic_load(&link->written)) {
    if (pdu.PDUDestroyItem((PDU_ITEM *)link->ring[released % RING_SIZE]) == PDU_STATUS_NOERROR) {
      atomic_fetch_add(&items_released, 1);
    }
    atomic_store(&link->released, ++released);
  }
}

/* Waits until the traffic has settled: no new item for 100 ms (3 s at most). */
static void wait_for_quiet(void) {
  /* Each change of items_taken restarts the 100 ms quiet window, while total_ms caps the wait at 3
     s under steady traffic: an item seen at 40 ms makes the earliest return 140 ms. */
  unsigned seen = atomic_load(&items_taken);
  int quiet_ms = 0, total_ms = 0;
  while (quiet_ms < 100 && total_ms < 3000) {
    pause_ms(10);
    quiet_ms += 10;
    total_ms += 10;
    if (atomic_load(&items_taken) != seen) {
      seen = atomic_load(&items_taken);
      quiet_ms = 0;
    }
  }
}

/* The return code is not checked; on failure id stays PDU_ID_UNDEF and that value goes to the
   caller. */
static UNUM32 object_id(T_PDU_OBJT type, const char *name) {
  UNUM32 id = PDU_ID_UNDEF;
  pdu.PDUGetObjectId(type, (CHAR8 *)name, &id);
  return id;
}

/* Sets one UNUM32 ComParam by name, then reads it back and prints what the library holds. value
   lives in this frame and pComParamData points at it only for the set call; the read-back item is
   the library's and goes back through PDUDestroyItem. */
static void set_com_param(const struct Link *link, const char *name, UNUM32 value) {
  PDU_PARAM_ITEM item;
  PDU_PARAM_ITEM *read_back = NULL;
  item.ItemType = PDU_IT_PARAM;
  item.ComParamId = object_id(PDU_OBJT_COMPARAM, name);
  item.ComParamDataType = PDU_PT_UNUM32;
  item.ComParamClass = 0;
  item.pComParamData = &value;
  report(pdu.PDUSetComParam(link->h_mod, link->h_cll, &item), PDU_STATUS_NOERROR, "  %s: PDUSetComParam %s = %u",
         link->name, name, (unsigned)value);
  if (pdu.PDUGetComParam(link->h_mod, link->h_cll, item.ComParamId, &read_back) == PDU_STATUS_NOERROR) {
    printf("  %s: PDUGetComParam %s (id %u, class %u) reads %u\n", link->name, name, (unsigned)read_back->ComParamId,
           (unsigned)read_back->ComParamClass, (unsigned)*(UNUM32 *)read_back->pComParamData);
    pdu.PDUDestroyItem((PDU_ITEM *)read_back);
  }
}

/* Sends one frame: 4 identifier bytes, most significant first, then the
 * payload. A 29-bit identifier is asked for through TxFlag byte 2. */
static void send_frame(const struct Link *link, UNUM32 id, int extended, const UNUM8 *payload, UNUM32 length,
                       const char *tag) {
  /* 4 identifier bytes plus up to 64 payload bytes, the CAN FD maximum, so length must not exceed
     64. */
  UNUM8 data[68];
  UNUM8 tx_flag[4] = {0, 0, 0, 0};
  PDU_COP_CTRL_DATA control;
  UNUM32 h_cop = PDU_HANDLE_UNDEF;
  T_PDU_ERROR rc;
  /* Zeroing leaves every control field but TxFlag at zero. */
  memset(&control, 0, sizeof control);
  data[0] = (UNUM8)(id >> 24);
  data[1] = (UNUM8)(id >> 16);
  data[2] = (UNUM8)(id >> 8);
  data[3] = (UNUM8)id;
  memcpy(data + 4, payload, length);
  tx_flag[2] = extended ? 0x01 : 0x00;
  control.TxFlag.NumFlagBytes = 4;
  control.TxFlag.pFlagData = tx_flag;
  /* The data length counts the identifier too: a 3-byte payload sends 7 bytes. The tag pointer
     returns later as pCoPTag in result items, so it must outlive the ComPrimitive; every caller
     passes a string literal. */
  rc = pdu.PDUStartComPrimitive(link->h_mod, link->h_cll, 0x8004 /* send only */, 4 + length, data, &control,
                                (void *)tag, &h_cop);
  if (rc == PDU_STATUS_NOERROR) {
    printf("  %-4s send %s%X: PDUStartComPrimitive gives hCop %u, tag \"%s\"\n", link->name,
           extended ? "" : "0x", (unsigned)id, (unsigned)h_cop, tag);
  } else {
    report(rc, PDU_STATUS_NOERROR, "  %s: PDUStartComPrimitive", link->name);
  }
}

/* ---- The session ----------------------------------------------------------- */

static int pick_modules(UNUM32 *first, UNUM32 *second) {
  /* Takes the first two modules with status PDU_MODST_AVAIL, in list order, printing every module;
     the list is released once it has been read. */
  PDU_MODULE_ITEM *modules = NULL;
  UNUM32 i;
  int found = 0;
  if (report(pdu.PDUGetModuleIds(&modules), PDU_STATUS_NOERROR, "PDUGetModuleIds") != PDU_STATUS_NOERROR) return 0;
  for (i = 0; i < modules->NumEntries; ++i) {
    const PDU_MODULE_DATA *m = &modules->pModuleData[i];
    printf("  hMod %u: type %u, status 0x%04X, %s\n", (unsigned)m->hMod, (unsigned)m->ModuleTypeId,
           (unsigned)m->ModuleStatus, m->pVendorModuleName);
    /* After two are found the rest are still printed but not taken. */
    if (m->ModuleStatus != PDU_MODST_AVAIL || found == 2) continue;
    if (found == 0) *first = m->hMod;
    if (found == 1) *second = m->hMod;
    ++found;
  }
  pdu.PDUDestroyItem((PDU_ITEM *)modules);
  if (found < 2) printf("two available modules are needed, found %d\n", found);
  return found == 2;
}

/* The Link address is the ComLogicalLink tag that on_event receives as cll_tag. The callback is
   registered once h_cll is known, so on_event can match the handle pair. Returns 0 only when
   creation fails; a failed registration is counted, but the link is still used. */
static int open_link(struct Link *link, UNUM32 h_mod, UNUM32 resource) {
  PDU_FLAG_DATA create_flags = {0, NULL};
  link->h_mod = h_mod;
  if (report(pdu.PDUCreateComLogicalLink(h_mod, NULL, resource, link, &link->h_cll, &create_flags),
             PDU_STATUS_NOERROR, "%s: PDUCreateComLogicalLink(hMod %u, ISO_RAWCAN_CAN1)", link->name,
             (unsigned)h_mod) != PDU_STATUS_NOERROR) {
    return 0;
  }
  printf("  %s is hMod %u hCLL %u\n", link->name, (unsigned)link->h_mod, (unsigned)link->h_cll);
  report(pdu.PDURegisterEventCallback(h_mod, link->h_cll, on_event), PDU_STATUS_NOERROR,
         "  %s: PDURegisterEventCallback", link->name);
  return 1;
}

static void traffic(void) {
  static const UNUM8 session_request[] = {0x02, 0x10, 0x03};
  static const UNUM8 tester_present[] = {0x02, 0x3E, 0x00};
  static const UNUM8 fd_payload[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B};
  static const UNUM8 obd_request[] = {0x02, 0x01, 0x00};
  UNUM8 short_data[2] = {0x07, 0xE0};
  UNUM32 h_cop = PDU_HANDLE_UNDEF;

  /* Each send is followed by wait_for_quiet so that the lines one frame causes, as far as 100 ms
     of quiet shows, are printed before the next frame goes out. */
  printf("\n== Traffic (A has CP_Loopback 1: its sends come back as TX ok with their tags)\n");
  printf("  link  time (us)  kind                    id  [length] data\n");
  send_frame(&links[0], 0x7E0, 0, session_request, sizeof session_request, "A: diagnostic session");
  wait_for_quiet();
  send_frame(&links[0], 0x18DAF110, 1, tester_present, sizeof tester_present, "A: tester present");
  wait_for_quiet();
  send_frame(&links[0], 0x321, 0, fd_payload, sizeof fd_payload, "A: 12 bytes");
  wait_for_quiet();
  send_frame(&links[1], 0x7DF, 0, obd_request, sizeof obd_request, "B: OBD request");
  wait_for_quiet();

  printf("\n== A ComPrimitive too short to hold an identifier is refused\n");
  /* Two data bytes cannot hold the four identifier bytes, so PDU_ERR_INVALID_PARAMETERS is the
     expected answer and anything else counts as a failure. */
  report(pdu.PDUStartComPrimitive(links[0].h_mod, links[0].h_cll, 0x8004, sizeof short_data, short_data, NULL, NULL,
                                  &h_cop),
         PDU_ERR_INVALID_PARAMETERS, "  A: PDUStartComPrimitive with 2 data bytes");
}

int main(int argc, char **argv) {
  Library library;
  UNUM32 h_mod_a = 0, h_mod_b = 0, resource;
  int api_tag = 0, i;
  T_PDU_ERROR rc;

  if (argc < 2) {
    fprintf(stderr, "usage: %s <D-PDU API library file>\n", argv[0]);
    return 2;
  }
  /* Line buffering flushes each line as it is printed, so the main thread's lines and the
     callbacks' lines appear in the order written even when stdout is a file or pipe. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  library = open_library(argv[1]);
  if (!library) {
    fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  if (!bind_library(library)) {
    close_library(library);
    return 1;
  }
  links[0].name = "A";
  links[1].name = "B";

  printf("== Construct and list the modules\n");
  /* api_tag is given as the API tag, which on_event ignores; a failed construction ends the
     session before any other call. */
  if (report(pdu.PDUConstruct(NULL, &api_tag), PDU_STATUS_NOERROR, "PDUConstruct") != PDU_STATUS_NOERROR) {
    close_library(library);
    return 1;
  }
  if (pick_modules(&h_mod_a, &h_mod_b)) {
    report(pdu.PDUModuleConnect(h_mod_a), PDU_STATUS_NOERROR, "PDUModuleConnect(%u)", (unsigned)h_mod_a);
    report(pdu.PDUModuleConnect(h_mod_b), PDU_STATUS_NOERROR, "PDUModuleConnect(%u)", (unsigned)h_mod_b);

    printf("\n== ComLogicalLinks\n");
    /* Both links use the one resource id looked up by name. */
    resource = object_id(PDU_OBJT_RESOURCE, "ISO_RAWCAN_CAN1");
    printf("ISO_RAWCAN_CAN1 has the resource id %u\n", (unsigned)resource);
    if (open_link(&links[0], h_mod_a, resource) && open_link(&links[1], h_mod_b, resource)) {
      /* Both links get the same baud rate; only A has loopback, so A's own sends come back to A as
         confirmations. */
      for (i = 0; i < 2; ++i) set_com_param(&links[i], "CP_Baudrate", 500000);
      set_com_param(&links[0], "CP_Loopback", 1);
      set_com_param(&links[1], "CP_Loopback", 0);
      for (i = 0; i < 2; ++i) {
        report(pdu.PDUConnect(links[i].h_mod, links[i].h_cll), PDU_STATUS_NOERROR, "%s: PDUConnect", links[i].name);
      }
      traffic();

      printf("\n== Disconnect and destroy\n");
      for (i = 0; i < 2; ++i) {
        report(pdu.PDUDisconnect(links[i].h_mod, links[i].h_cll), PDU_STATUS_NOERROR, "%s: PDUDisconnect",
               links[i].name);
      }
      /* The receive threads have ended: every item has been taken. */
      for (i = 0; i < 2; ++i) release_items(&links[i]);
      for (i = 0; i < 2; ++i) {
        report(pdu.PDUDestroyComLogicalLink(links[i].h_mod, links[i].h_cll), PDU_STATUS_NOERROR,
               "%s: PDUDestroyComLogicalLink", links[i].name);
      }
    }
    report(pdu.PDUModuleDisconnect(h_mod_a), PDU_STATUS_NOERROR, "PDUModuleDisconnect(%u)", (unsigned)h_mod_a);
    report(pdu.PDUModuleDisconnect(h_mod_b), PDU_STATUS_NOERROR, "PDUModuleDisconnect(%u)", (unsigned)h_mod_b);
  } else {
    ++failures;
  }
  /* Runs on every path, including the one where the links were never opened; where nothing waits
     it does nothing. */
  for (i = 0; i < 2; ++i) release_items(&links[i]);
  printf("Event items taken: %u, released: %u\n", atomic_load(&items_taken), atomic_load(&items_released));
  /* An item left in a ring or one that failed to be released makes the totals differ and counts as
     a failure. */
  if (atomic_load(&items_taken) != atomic_load(&items_released)) ++failures;

  /* Destruction comes after every item is released; its result also decides the exit status. */
  rc = pdu.PDUDestruct();
  printf("PDUDestruct: 0x%02X\n", (unsigned)rc);
  /* Not unloaded: the library keeps its binding of the CAN driver for the
   * life of the process, as a later construction would need it again. */
  if (failures) printf("%d call(s) did not answer as expected\n", failures);
  /* Exit 0 only when destruction succeeded and every reported call answered its expected code. */
  return rc == PDU_STATUS_NOERROR && failures == 0 ? 0 : 1;
}
