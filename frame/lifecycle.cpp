#include "frame/lifecycle.h"

#include <atomic>
#include <new>

#include "frame/module_state.h"

namespace zor::frame {
namespace {

// The two objects live in static storage but are built and destroyed
// explicitly, so that a refused load can tear down exactly what exists.
alignas(ModuleState) unsigned char g_state_storage[sizeof(ModuleState)];
alignas(CMathLibApp) unsigned char g_app_storage[sizeof(CMathLibApp)];

// The library's state lives beside the scope that reads it
// (module_state.h); this file builds and destroys it.
using module_state_detail::g_library_state;
Application* g_app = nullptr;

std::atomic<LifecycleObserver> g_observer{nullptr};
std::atomic<bool> g_fail_next_startup{false};

void Notify(LifecycleEvent event) noexcept {
  if (LifecycleObserver observer = g_observer.load()) observer(event);
}

void DestroyApplication() noexcept {
  if (g_app == nullptr) return;
  g_app->~Application();
  g_app = nullptr;
  Notify(LifecycleEvent::kApplicationDestroyed);
}

void DestroyModuleState() noexcept {
  if (g_library_state == nullptr) return;
  g_library_state->~ModuleState();
  g_library_state = nullptr;
  Notify(LifecycleEvent::kModuleStateDestroyed);
}

}  // namespace

CMathLibApp::~CMathLibApp() = default;

Application* LibraryApplication() noexcept { return g_app; }

bool Startup() noexcept {
  if (g_library_state != nullptr) return true;

  g_library_state = new (g_state_storage) ModuleState();
  Notify(LifecycleEvent::kModuleStateBuilt);
  g_app = new (g_app_storage) CMathLibApp();
  Notify(LifecycleEvent::kApplicationBuilt);

  bool started;
  {
    const ModuleStateScope scope;
    started = !g_fail_next_startup.exchange(false) && g_app->InitInstance();
    if (!started) g_app->ExitInstance();
  }
  if (!started) {
    DestroyApplication();
    DestroyModuleState();
  }
  return started;
}

void Shutdown() noexcept {
  if (g_library_state == nullptr) return;
  {
    const ModuleStateScope scope;
    g_app->ExitInstance();
  }
  DestroyApplication();
  DestroyModuleState();
}

LifecycleObserver SetLifecycleObserverForTesting(
    LifecycleObserver observer) noexcept {
  return g_observer.exchange(observer);
}

void FailNextStartupForTesting() noexcept { g_fail_next_startup.store(true); }

}  // namespace zor::frame
