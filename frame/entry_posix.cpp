// Load and unload as a POSIX shared object: the loader runs the
// constructor when the library is mapped and the destructor when it is
// unmapped (or the process exits).
#include "frame/lifecycle.h"

namespace {

__attribute__((constructor)) void LibraryLoaded() {
  // There is no way to refuse a load here; a start-up that fails leaves
  // the library unloaded, which cannot happen without a test hook.
  zor::frame::Startup();
}

__attribute__((destructor)) void LibraryUnloaded() { zor::frame::Shutdown(); }

}  // namespace
