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

namespace zor::frame {

// Identity and flags of a module. The library's own instance is built at
// load and destroyed at unload (see lifecycle.h); other instances stand for
// host modules.
struct ModuleState {
  static constexpr unsigned kFrameworkVersion = 0x0600;

  bool is_dll = true;
  unsigned framework_version = kFrameworkVersion;
};

// The calling thread's current module state (null until something makes
// one current). Internal: tests use it to observe the scope.
ModuleState* CurrentModuleState() noexcept;
void SetCurrentModuleState(ModuleState* state) noexcept;

// The library's own module state; null while the library is not loaded.
ModuleState* LibraryModuleState() noexcept;

// Makes the library's module state current until the scope ends, then
// restores the state that was current when it began.
class ModuleStateScope {
 public:
  ModuleStateScope() noexcept;
  ~ModuleStateScope();

  ModuleStateScope(const ModuleStateScope&) = delete;
  ModuleStateScope& operator=(const ModuleStateScope&) = delete;

 private:
  ModuleState* saved_;
};

// Internal hook for tests: called on entry to every scope, with the
// library's state already current. Returns the previous observer.
using ScopeObserver = void (*)();
ScopeObserver SetScopeObserverForTesting(ScopeObserver observer) noexcept;

}  // namespace zor::frame

#endif  // ZOR_MATH_FRAME_MODULE_STATE_H
