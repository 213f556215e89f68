// The frame's Windows layer, linked from the library's objects so that its
// internals are in reach: DllMain's load and unload, and the "Internal
// Error" message box, shown for real. The box needs a display (run under
// Xvfb); without one the box test fails, as it should.
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "check.h"
#include "frame/lifecycle.h"
#include "frame/module_state.h"
#include "zor_math.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason,
                               LPVOID reserved);

namespace {

using zor::frame::LifecycleEvent;

std::vector<LifecycleEvent> g_events;
void RecordEvent(LifecycleEvent event) { g_events.push_back(event); }

const HINSTANCE kInstance = GetModuleHandleW(nullptr);

// Module state first, application second; torn down in reverse.
const std::vector<LifecycleEvent> kBuiltThenTornDown = {
    LifecycleEvent::kModuleStateBuilt, LifecycleEvent::kApplicationBuilt,
    LifecycleEvent::kApplicationDestroyed,
    LifecycleEvent::kModuleStateDestroyed};

void DllMainBuildsAndTearsDownTheFrame() {
  g_events.clear();
  zor::frame::SetLifecycleObserverForTesting(RecordEvent);
  CHECK(DllMain(kInstance, DLL_PROCESS_ATTACH, nullptr));
  CHECK(zor::frame::LibraryModuleState() != nullptr);
  CHECK(zor::frame::LibraryApplication() != nullptr);
  CHECK(DllMain(kInstance, DLL_THREAD_DETACH, nullptr));
  CHECK(zor::frame::LibraryModuleState() != nullptr);
  CHECK(DllMain(kInstance, DLL_PROCESS_DETACH, nullptr));
  CHECK(zor::frame::LibraryModuleState() == nullptr);
  zor::frame::SetLifecycleObserverForTesting(nullptr);
  CHECK(g_events == kBuiltThenTornDown);
}

void FailedStartupRefusesTheLoad() {
  g_events.clear();
  zor::frame::SetLifecycleObserverForTesting(RecordEvent);
  zor::frame::FailNextStartupForTesting();
  CHECK(!DllMain(kInstance, DLL_PROCESS_ATTACH, nullptr));
  CHECK(zor::frame::LibraryModuleState() == nullptr);
  zor::frame::SetLifecycleObserverForTesting(nullptr);
  CHECK(g_events == kBuiltThenTornDown);
}

// What a second thread saw of the box, and when it pressed OK.
struct BoxSeen {
  HWND box = nullptr;
  DWORD thread = 0;
  std::wstring text;
  std::vector<std::pair<int, std::wstring>> buttons;  // visible ones
  bool icon = false;
  std::atomic<bool> pressed{false};
};

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

std::wstring TextOf(HWND window) {
  wchar_t text[256] = {};
  GetWindowTextW(window, text, 256);
  return text;
}

BOOL CALLBACK FindBox(HWND window, LPARAM seen_address) {
  DWORD process = 0;
  const DWORD thread = GetWindowThreadProcessId(window, &process);
  if (process != GetCurrentProcessId() || ClassOf(window) != L"#32770" ||
      TextOf(window) != L"zor_math") {
    return TRUE;
  }
  auto& seen = *reinterpret_cast<BoxSeen*>(seen_address);
  seen.box = window;
  seen.thread = thread;
  return FALSE;
}

BOOL CALLBACK ReadControl(HWND control, LPARAM seen_address) {
  auto& seen = *reinterpret_cast<BoxSeen*>(seen_address);
  if (!IsWindowVisible(control)) return TRUE;
  const std::wstring type = ClassOf(control);
  if (type == L"Button") {
    seen.buttons.push_back({GetDlgCtrlID(control), TextOf(control)});
  } else if (type == L"Static") {
    if ((GetWindowLongW(control, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
      // The box may keep an empty icon control.
      if (SendMessageW(control, STM_GETICON, 0, 0) != 0) seen.icon = true;
    } else if (!TextOf(control).empty()) {
      seen.text = TextOf(control);
    }
  }
  return TRUE;
}

DWORD WINAPI PressOk(void* seen_address) {
  auto& seen = *static_cast<BoxSeen*>(seen_address);
  for (int i = 0; i < 200 && seen.box == nullptr; ++i) {
    Sleep(50);
    EnumWindows(FindBox, reinterpret_cast<LPARAM>(&seen));
  }
  if (seen.box == nullptr) return 0;
  EnumChildWindows(seen.box, ReadControl, reinterpret_cast<LPARAM>(&seen));
  seen.pressed = true;
  PostMessageW(GetDlgItem(seen.box, IDOK), BM_CLICK, 0, 0);
  return 0;
}

bool g_scope_had_library_state = false;
void RecordScope() {
  g_scope_had_library_state =
      zor::frame::CurrentModuleState() == zor::frame::LibraryModuleState();
}

void InternalErrorIsAModalBoxOnTheCallingThread() {
  CHECK(DllMain(kInstance, DLL_PROCESS_ATTACH, nullptr));
  // The caller acts for a module of its own.
  zor::frame::ModuleState host_state;
  zor::frame::SetCurrentModuleState(&host_state);
  zor::frame::SetScopeObserverForTesting(RecordScope);

  BoxSeen seen;
  const HANDLE watcher = CreateThread(nullptr, 0, PressOk, &seen, 0, nullptr);
  // Two knots at the same place: the interval around 1.0 has zero width.
  // The evaluators read their tables from index 1.
  const double knots_x[3] = {0.0, 1.0, 1.0}, knots_y[3] = {0.0, 2.0, 3.0},
               curvatures[3] = {};
  const double result = Splint(knots_x, knots_y, curvatures, 2, 1.0);
  const bool closed_before_return = seen.pressed;
  WaitForSingleObject(watcher, INFINITE);
  CloseHandle(watcher);

  zor::frame::SetScopeObserverForTesting(nullptr);
  if (CHECK(seen.box != nullptr)) {
    CHECK(closed_before_return);
    CHECK_EQ(seen.thread, GetCurrentThreadId());
    CHECK(seen.text == L"Internal Error");
    CHECK_EQ(seen.buttons.size(), 1u);
    if (!seen.buttons.empty()) {
      CHECK_EQ(seen.buttons[0].first, IDOK);
      CHECK(seen.buttons[0].second == L"OK");
    }
    CHECK(!seen.icon);
  } else {
    std::printf(
        "  no message box appeared: is there a display (DISPLAY, Xvfb)?\n");
  }
  CHECK_EQ(result, -1.0);
  CHECK(g_scope_had_library_state);
  CHECK(zor::frame::CurrentModuleState() == &host_state);

  zor::frame::SetCurrentModuleState(nullptr);
  CHECK(DllMain(kInstance, DLL_PROCESS_DETACH, nullptr));
}

}  // namespace

int main() {
  using zor::test::Run;
  Run("DllMainBuildsAndTearsDownTheFrame", DllMainBuildsAndTearsDownTheFrame);
  Run("FailedStartupRefusesTheLoad", FailedStartupRefusesTheLoad);
  Run("InternalErrorIsAModalBoxOnTheCallingThread",
      InternalErrorIsAModalBoxOnTheCallingThread);
  return zor::test::ExitStatus();
}
