/* The public header, compiled as strict C11: the layout assertions inside it
 * run for the pointer size of this build, and the program checks at run time
 * what a C application relies on besides the layouts. */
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
  CALLBACKFNC callback = on_event;
  PDU_EVENT_ITEM item = {PDU_IT_RESULT, PDU_HANDLE_UNDEF, NULL, 0, NULL};
  PDU_ITEM *head = (PDU_ITEM *)&item;

  expect(callback != NULL, "callback type takes a C function");
  expect(head->ItemType == PDU_IT_RESULT, "every item starts with its ItemType");
  expect(sizeof(T_PDU_ERROR) == 4 && (T_PDU_ERROR)-1 > 0, "return codes are unsigned 32-bit");
  expect(item.hCop == 0xFFFFFFFFu, "undefined handle");
  expect(PDU_ID_UNDEF == 0xFFFFFFFEu, "undefined object id");
  expect(PDU_ERR_TLS_CIPHER_NOT_SUPPORTED == 0xC3, "last error code");
  expect(PDU_MODST_AVAIL == 0x8063, "module status code");
  expect(PDU_EVT_DATA_AVAILABLE == 0x0801, "event code");
  return failures == 0 ? 0 : 1;
}
