// A static object that goes when the library is unloaded, but is left as it
// is at the end of a Windows process: the other threads are gone by then,
// killed wherever they were, maybe waiting on its conditions or holding its
// locks, and destroying those could wait for ever (a condition variable's
// destruction spins until its waiters leave). The system takes the memory
// back anyway.
#pragma once

#include "platform.h"

namespace velmora {

template <typename T>
union KeptAtProcessEnd {
  KeptAtProcessEnd() : value() {}
  KeptAtProcessEnd(const KeptAtProcessEnd&) = delete;
  KeptAtProcessEnd& operator=(const KeptAtProcessEnd&) = delete;
  ~KeptAtProcessEnd() {
    if (!platform::process_is_ending()) value.~T();
  }

  T value;
};

}  // namespace velmora
