// The module state that scoped entry points make current while they run.
//
// Each thread has a "current module state": the state of whichever module
// the thread is acting for. The library owns one state of its own. An entry
// point that opens a ModuleStateScope makes the library's state current for
// its duration and puts back exactly the state it found, on every return
// path. Scopes nest. The other entry points and every internal routine
// neither read nor change the current state.
#ifndef ZOR_MATH_FRAME_MODULE_STATE_H
#define ZOR_MATH_FRAME_MODULE_STATE_H

#include <atomic>

namespace zor::frame {

// Identity and flags of a module. The library's own instance is built at
// load and destroyed at unload (see lifecycle.h); other instances stand for
// host modules.
struct ModuleState {
  static constexpr unsigned kFrameworkVersion = 0x0600;

  bool is_dll = true;
  unsigned framework_version = kFrameworkVersion;
};

// Internal hook for tests: called on entry to every scope, with the
// library's state already current.
using ScopeObserver = void (*)();

namespace module_state_detail {
// The calling thread's current module state. A plain pointer with a
// constant initialiser: the thread-locals stay trivially destructible (a
// thread that ends leaves nothing for the runtime to run), and every
// translation unit reads the variable directly, without an initialisation
// wrapper.
inline thread_local ModuleState* t_current_state = nullptr;
inline std::atomic<ScopeObserver> g_scope_observer{nullptr};
// The library's own state, set at load and cleared at unload
// (lifecycle.cpp), before and after any entry point can run.
inline ModuleState* g_library_state = nullptr;
}  // namespace module_state_detail

// The calling thread's current module state (null until something makes
// one current). Internal: tests use it to observe the scope.
ModuleState* CurrentModuleState() noexcept;
void SetCurrentModuleState(ModuleState* state) noexcept;

// The library's own module state; null while the library is not loaded.
// Inline, so that opening a scope makes no call that would spill the
// caller's floating-point arguments.
inline ModuleState* LibraryModuleState() noexcept {
  return module_state_detail::g_library_state;
}

// Makes the library's module state current until the scope ends, then
// restores the state that was current when it began. Inline, because
// every call of a scoped entry point pays for it: the thread's slot is
// found once, on entry (a shared library reaches its thread-locals through
// the runtime), and the scope keeps its address with the state it found,
// so that leaving writes back without finding it again.
class ModuleStateScope {
 public:
  ModuleStateScope() noexcept : slot_(ThreadSlot()), saved_(*slot_) {
    *slot_ = LibraryModuleState();
    const ScopeObserver observer =
        module_state_detail::g_scope_observer.load(std::memory_order_relaxed);
    if (__builtin_expect(observer != nullptr, 0)) observer();
  }
  ~ModuleStateScope() { *slot_ = saved_; }

  ModuleStateScope(const ModuleStateScope&) = delete;
  ModuleStateScope& operator=(const ModuleStateScope&) = delete;

 private:
  // The address of the calling thread's slot, found once. The compiler
  // takes a thread-local's address for a constant and would find it again
  // where the scope ends (in a shared library, a second runtime call, with
  // the result spilled around it); the empty assembly statement hides
  // where the pointer came from, so the scope keeps it in a register.
  static ModuleState** ThreadSlot() noexcept {
    ModuleState** slot = &module_state_detail::t_current_state;
    asm("" : "+r"(slot));
    return slot;
  }

  ModuleState** slot_;  // the current state of the thread that opened it
  ModuleState* saved_;
};

// Installs the test observer of every scope; returns the previous one.
ScopeObserver SetScopeObserverForTesting(ScopeObserver observer) noexcept;

}  // namespace zor::frame

#endif  // ZOR_MATH_FRAME_MODULE_STATE_H
