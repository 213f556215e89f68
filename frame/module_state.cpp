#include "frame/module_state.h"

namespace zor::frame {

using module_state_detail::g_scope_observer;
using module_state_detail::t_current_state;

ModuleState* CurrentModuleState() noexcept { return t_current_state; }

void SetCurrentModuleState(ModuleState* state) noexcept {
  t_current_state = state;
}

ScopeObserver SetScopeObserverForTesting(ScopeObserver observer) noexcept {
  return g_scope_observer.exchange(observer);
}

}  // namespace zor::frame
