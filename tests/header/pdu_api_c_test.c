/* The public header, compiled as strict C11 and linked to the shared
 * library: the layout assertions inside the header run for the pointer size
 * of this build, and the program checks what a C application relies on. */
#include <velmora/pdu_api.h>

#include <stdio.h>

static int failures;

static void expect(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

/* The callback type must accept a plain C function of the documented shape. */
static void on_event(T_PDU_EVT event, UNUM32 mod, UNUM32 cll, void *cll_tag, void *api_tag) {
  (void)event; (void)mod; (void)cll; (void)cll_tag; (void)api_tag;
}

int main(void) {
  PDU_EVENT_ITEM item = {PDU_IT_RESULT, PDU_HANDLE_UNDEF, NULL, 0, NULL};
  PDU_ITEM *head = (PDU_ITEM *)&item;
  PDU_EVENT_ITEM *out = &item;
  const DPDU_API_TABLE *table = get_dpdu_api();

  expect(head->ItemType == PDU_IT_RESULT, "every item starts with its ItemType");
  expect(sizeof(T_PDU_ERROR) == 4 && (T_PDU_ERROR)-1 > 0, "return codes are unsigned 32-bit");
  expect(PDU_HANDLE_UNDEF == 0xFFFFFFFFu && PDU_ID_UNDEF == 0xFFFFFFFEu, "undefined handle and id");

  /* Calls that need no constructed API, with C linkage and C types. */
  expect(PDUDestroyItem(NULL) == PDU_ERR_INVALID_PARAMETERS, "PDUDestroyItem(NULL)");
  expect(PDU_EVT_DATA_LOST == 0x0802 && PDU_EVT_DATA_AVAILABLE == 0x0801, "event codes");
  expect(PDUGetEventItem(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, NULL) == PDU_ERR_INVALID_PARAMETERS,
         "PDUGetEventItem without an output");
  expect(PDUGetEventItem(PDU_HANDLE_UNDEF, PDU_HANDLE_UNDEF, &out) == PDU_ERR_INVALID_HANDLE && out == NULL,
         "no event queue before construction");
  expect(PDURegisterEventCallback(0, 0, on_event) == PDU_ERR_INVALID_HANDLE, "no queue to register on");
  expect(PDUDestruct() == PDU_ERR_PDUAPI_NOT_CONSTRUCTED, "PDUDestruct before construction");
  expect(PDUGetStatus(0, 0, 0, NULL, NULL, NULL) == PDU_STATUS_NOERROR, "PDUGetStatus");
  expect(table != NULL && table == get_dpdu_api(), "one entry table");
  expect(table != NULL && table->PDUConstruct == PDUConstruct && table->PDUDestruct == PDUDestruct &&
             table->PDUModuleConnect == PDUModuleConnect,
         "entry table points at the exports");
  return failures == 0 ? 0 : 1;
}
