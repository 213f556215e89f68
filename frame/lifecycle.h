// Load and unload of the library: its module state and application object.
//
// At load the module state is built first and the application object
// second; the application's InitInstance then runs. At unload the
// application's ExitInstance runs inside the module-state scope, then the
// application object is destroyed and the module state last. A load refused
// after the objects exist tears down whatever was built, in that same
// reverse order. The platform entry (a shared-object constructor on POSIX,
// DllMain on Windows) calls Startup and Shutdown.
#ifndef ZOR_MATH_FRAME_LIFECYCLE_H
#define ZOR_MATH_FRAME_LIFECYCLE_H

namespace zor::frame {

// Base of the library's application object: the part of an application
// that a library without a message loop needs.
class Application {
 public:
  explicit Application(const char* app_name) noexcept : app_name_(app_name) {}
  virtual ~Application() = default;

  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Called once after construction at load; false refuses the load.
  virtual bool InitInstance() noexcept { return true; }
  // Called once at unload, before destruction.
  virtual int ExitInstance() noexcept { return 0; }

  const char* app_name() const noexcept { return app_name_; }

 private:
  const char* app_name_;
};

// The library's application object: no data members, no name.
class CMathLibApp final : public Application {
 public:
  CMathLibApp() noexcept : Application(nullptr) {}
  ~CMathLibApp() override;
};

// Builds the module state and the application object and runs the
// application's start-up. Returns false, with nothing left built, when the
// start-up fails.
bool Startup() noexcept;

// Tears down what Startup built: application object first, module state
// second. Does nothing when the library is not loaded.
void Shutdown() noexcept;

// The application object; null while the library is not loaded.
Application* LibraryApplication() noexcept;

// Internal hooks for tests.
enum class LifecycleEvent {
  kModuleStateBuilt,
  kApplicationBuilt,
  kApplicationDestroyed,
  kModuleStateDestroyed,
};
using LifecycleObserver = void (*)(LifecycleEvent event);
// Receives every construction and destruction; returns the previous one.
LifecycleObserver SetLifecycleObserverForTesting(
    LifecycleObserver observer) noexcept;
// Makes the next Startup fail after both objects are built.
void FailNextStartupForTesting() noexcept;

}  // namespace zor::frame

#endif  // ZOR_MATH_FRAME_LIFECYCLE_H
