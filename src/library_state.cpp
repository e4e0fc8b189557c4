#include "library_state.h"

#include "platform.h"

namespace velmora {

LibraryHolder library_holder;

LibraryHolder::~LibraryHolder() {
  // At the end of a Windows process the other threads are gone already,
  // killed wherever they were, maybe holding one of these locks or waiting
  // on one of their conditions; destroying those could wait for ever. The
  // system takes it all back.
  if (platform::process_is_ending()) return;
  release_left_constructed();
  state.threads.join_kept();
  // exit() called in an event callback tears the library down on that
  // callback's thread, which never comes back to be waited for.
  state.threads.let_own_thread_go();
  // Another thread may still run library code: an application thread inside
  // an export waiting for a receive thread, or the receive thread it waits
  // for, when exit() came from elsewhere. It finds everything in place; the
  // process is ending, and the system takes the memory back.
  if (state.threads.others_inside()) return;
  state.~LibraryState();
}

}  // namespace velmora
