// Load and unload as a Windows DLL, through the loader's notifications.
#include <windows.h>

#include "frame/lifecycle.h"

namespace {

// Before anything is built, the load takes 8192 bytes of fixed local
// memory and gives them back: a process that cannot spare that much
// refuses the library at load instead of failing inside a later call.
constexpr SIZE_T kLoadProbeBytes = 8192;

bool ProbeLocalMemory() {
  const HLOCAL probe = LocalAlloc(LMEM_FIXED, kLoadProbeBytes);
  if (probe == nullptr) return false;
  LocalFree(probe);
  return true;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // FALSE makes the loader refuse the load; Startup leaves nothing
      // built when it fails.
      return ProbeLocalMemory() && zor::frame::Startup() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH: zor::frame::Shutdown(); return TRUE;
    case DLL_THREAD_DETACH:
      // What the frame keeps for a thread (its current module state and
      // the scratch test hook) lives in trivially destructible
      // thread-locals, whose storage the runtime's TLS callback frees
      // before the loader sends this notification. Nothing is left to
      // release, and the thread-locals must not be touched here: their
      // storage is already gone.
      return TRUE;
    default: return TRUE;
  }
}
