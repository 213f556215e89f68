#include "frame/module_state.h"

#include <atomic>

namespace zor::frame {
namespace {

// A plain pointer: thread-locals here stay trivially destructible, so a
// thread that ends leaves nothing for the runtime to run.
thread_local ModuleState* t_current_state = nullptr;

std::atomic<ScopeObserver> g_scope_observer{nullptr};

}  // namespace

ModuleState* CurrentModuleState() noexcept { return t_current_state; }

void SetCurrentModuleState(ModuleState* state) noexcept {
  t_current_state = state;
}

ModuleStateScope::ModuleStateScope() noexcept : saved_(t_current_state) {
  t_current_state = LibraryModuleState();
  if (ScopeObserver observer =
          g_scope_observer.load(std::memory_order_relaxed)) {
    observer();
  }
}

ModuleStateScope::~ModuleStateScope() { t_current_state = saved_; }

ScopeObserver SetScopeObserverForTesting(ScopeObserver observer) noexcept {
  return g_scope_observer.exchange(observer);
}

}  // namespace zor::frame
