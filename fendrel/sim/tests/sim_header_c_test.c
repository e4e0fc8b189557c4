/* The control header as a strict C11 program sees it. */
#include <stdio.h>
#include <string.h>

#include "fendrel_sim.h"

/* Each call to check adds to checks, and each failed one also adds to failures; main prints the
   tally from these and returns 1 if any check failed. */
static int failures = 0;
static int checks = 0;

static void check(int ok, const char* what) {
  ++checks;
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  int32_t count = -1;
  int32_t handle;
  char text[256];
  fsimHandleInfo info;
  /* Reset comes before initialize so that the library starts from its built-in default of two
     channels, which the count check below relies on. */
  check(fsimReset() == 0, "reset");
  check(fdrInitializeLibrary() == FDR_OK, "initialize");
  check(fdrEnumHardwareEx(&count) == FDR_OK && count == 2, "two channels");
  handle = fdrOpenChannel(0, FDR_OPEN_NO_INIT | FDR_OPEN_SHARED_RX);
  /* Nothing is open after the reset, so the lowest handle number, 0, is expected. */
  check(handle == 0, "first handle is 0");
  check(fsimGetHandleInfo(handle, &info) == 0 && info.init_access == 0, "handle info");
  check(fdrClose(handle) == FDR_OK, "close");
  check(fsimRecordRead(text, sizeof text) > 0, "record read");
  /* The record prints open flags in hex, so FDR_OPEN_NO_INIT | FDR_OPEN_SHARED_RX must appear as
     0x140. */
  check(strstr(text, "fdrOpenChannel(0, 0x140)\n") != NULL, "record line");
  check(fsimOpenHandleCount() == 0, "nothing left open");
  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
