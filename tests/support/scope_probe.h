// Observes whether an entry point opens the library's module-state scope.
#ifndef ZOR_MATH_TESTS_SUPPORT_SCOPE_PROBE_H
#define ZOR_MATH_TESTS_SUPPORT_SCOPE_PROBE_H

#include <gtest/gtest.h>

#include <utility>

#include "frame/module_state.h"

namespace zor::testing {

// How a call behaved towards the calling thread's module state.
struct ScopeObservation {
  int scopes_entered = 0;          // scopes opened during the call
  bool library_state_seen = true;  // each with the library's state current
  bool caller_state_restored = false;
};

namespace detail {
inline thread_local ScopeObservation* t_observation = nullptr;
inline void ObserveScope() {
  if (t_observation == nullptr) return;
  ++t_observation->scopes_entered;
  if (frame::CurrentModuleState() != frame::LibraryModuleState()) {
    t_observation->library_state_seen = false;
  }
}
}  // namespace detail

// Runs `call` while a foreign module state is current.
template <class Call>
ScopeObservation ObserveModuleState(Call&& call) {
  frame::ModuleState foreign;
  frame::ModuleState* const before = frame::CurrentModuleState();
  frame::SetCurrentModuleState(&foreign);

  ScopeObservation observation;
  detail::t_observation = &observation;
  const frame::ScopeObserver previous =
      frame::SetScopeObserverForTesting(&detail::ObserveScope);
  std::forward<Call>(call)();
  frame::SetScopeObserverForTesting(previous);
  detail::t_observation = nullptr;

  observation.caller_state_restored = frame::CurrentModuleState() == &foreign;
  frame::SetCurrentModuleState(before);
  return observation;
}

// The call opened exactly one scope, ran in the library's state and put
// the caller's state back.
template <class Call>
::testing::AssertionResult OpensModuleScope(Call&& call) {
  const ScopeObservation seen = ObserveModuleState(std::forward<Call>(call));
  if (seen.scopes_entered != 1) {
    return ::testing::AssertionFailure()
           << seen.scopes_entered << " scopes opened, expected 1";
  }
  if (!seen.library_state_seen) {
    return ::testing::AssertionFailure() << "library state was not current";
  }
  if (!seen.caller_state_restored) {
    return ::testing::AssertionFailure() << "caller's state not restored";
  }
  return ::testing::AssertionSuccess();
}

// The call opened no scope and left the caller's state alone.
template <class Call>
::testing::AssertionResult LeavesModuleStateAlone(Call&& call) {
  const ScopeObservation seen = ObserveModuleState(std::forward<Call>(call));
  if (seen.scopes_entered != 0) {
    return ::testing::AssertionFailure()
           << seen.scopes_entered << " scopes opened, expected none";
  }
  if (!seen.caller_state_restored) {
    return ::testing::AssertionFailure() << "caller's state changed";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zor::testing

#endif  // ZOR_MATH_TESTS_SUPPORT_SCOPE_PROBE_H
