#include "platform.h"

namespace velmora::platform {

int windows_thread_priority(int priority) {
  if (priority <= 0) return -15;  // idle
  if (priority < 20) return -2;   // lowest
  if (priority < 40) return -1;   // below normal
  if (priority < 60) return 0;    // normal
  if (priority < 80) return 1;    // above normal
  if (priority < 99) return 2;    // highest
  return 15;                      // time critical
}

}  // namespace velmora::platform
