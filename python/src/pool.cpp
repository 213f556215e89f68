// The threads that ParallelFor hands work to: one pool for the module,
// started on first use, grown when a call asks for more threads than it
// has, and parked between calls (blocked in the kernel, using no CPU), so
// that a call costs a wake-up instead of starting and joining threads.
//
// Lifetime. The pool is never destroyed and its threads are detached:
// nothing joins them when the interpreter finalises or the process exits
// (a pool destroyed by a static destructor could wait for threads that the
// exit has already stopped). Parked threads hold no resources beyond their
// stacks and end with the process.
//
// Fork. A child of fork() has only the thread that forked; the pool it
// inherits names threads that do not exist, and may show a call in
// progress that never ends there. Each pool remembers the process that
// made it, and a child that finds its parent's pool leaves it untouched
// and makes its own.
//
// Concurrent calls. One call at a time has the pool; a call that finds it
// busy (another Python thread's call, with the GIL released) gets false
// from RunOnPool and runs on threads of its own.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>

#ifdef _WIN32
#  include <process.h>
#else
#  include <pthread.h>
#  include <signal.h>
#  include <unistd.h>
#endif

#include "core.h"

namespace zorpy {
namespace detail {
namespace {

long ProcessId() {
#ifdef _WIN32
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(getpid());
#endif
}

// While alive, blocks the asynchronous signals in the calling thread, so
// that the threads it starts inherit the mask and leave those signals to
// the program's own threads (Python handles them in its main thread). The
// signals that a fault raises stay open.
class SignalsBlocked {
 public:
#ifdef _WIN32
  SignalsBlocked() {}
#else
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) {
      sigdelset(&all, fault);
    }
    restore_ = pthread_sigmask(SIG_BLOCK, &all, &saved_) == 0;
  }
  ~SignalsBlocked() {
    if (restore_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  sigset_t saved_;
  bool restore_ = false;
#endif
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
};

// The state of a job sits in one word, so that helpers take their places
// and the caller closes the job without a lock: the job's number (which
// tells a helper that woke late that its job is over), the places it
// offers and the places taken.
constexpr std::uint64_t Places(std::uint32_t job, std::uint64_t open,
                               std::uint64_t taken) {
  return std::uint64_t{job} << 32 | open << 16 | taken;
}
constexpr std::uint32_t JobOf(std::uint64_t places) {
  return static_cast<std::uint32_t>(places >> 32);
}
constexpr std::uint64_t OpenOf(std::uint64_t places) {
  return places >> 16 & 0xffff;
}
constexpr std::uint64_t TakenOf(std::uint64_t places) {
  return places & 0xffff;
}

// Helpers wait on the job number, the caller on the count of helpers
// inside a job: C++20's atomic wait, a futex on Linux, so that a wake-up
// is one system call and a woken helper takes no lock that the others
// queue on.
class Pool {
 public:
  // At most this many helpers (the width of a place count).
  static constexpr std::size_t kMaxHelpers = 0xffff;

  explicit Pool(long process) : process_(process) {}
  long process() const { return process_; }

  bool Run(std::size_t helpers, Task task, void* context) noexcept {
    if (helpers > kMaxHelpers) return false;
    if (busy_.exchange(true, std::memory_order_acquire)) return false;
    Grow(helpers);
    const std::size_t offered = std::min(helpers, threads_);
    const std::uint32_t job = job_.load(std::memory_order_relaxed) + 1;
    if (offered > 0) {
      task_ = task;
      context_ = context;
      places_.store(Places(job, offered, 0), std::memory_order_release);
      job_.store(job, std::memory_order_release);
      // One helper is woken here, and each helper woken wakes two more
      // while places are left: waking a parked thread costs the waker a
      // few microseconds, which would otherwise add up here, before this
      // thread starts on its share.
      job_.notify_one();
    }
    task(context, 0);
    if (offered > 0) {
      // The work is all taken once this thread's share returns. A helper
      // that has not taken a place yet must not start on a job whose state
      // lives on this call's stack, so the places left are withdrawn; then
      // the helpers that did take one are waited for.
      std::uint64_t places = places_.load(std::memory_order_relaxed);
      while (!places_.compare_exchange_weak(
          places, Places(job, TakenOf(places), TakenOf(places)),
          std::memory_order_acq_rel, std::memory_order_relaxed)) {
      }
      for (std::uint32_t active;
           (active = active_.load(std::memory_order_acquire)) != 0;) {
        active_.wait(active, std::memory_order_acquire);
      }
    }
    busy_.store(false, std::memory_order_release);
    return true;
  }

 private:
  // Starts threads until there are `helpers`, or until the system refuses
  // one (the call then runs on those there are). Only the call that holds
  // busy_ grows the pool.
  void Grow(std::size_t helpers) noexcept {
    if (threads_ >= helpers) return;
    const SignalsBlocked blocked;
    const std::uint32_t seen = job_.load(std::memory_order_relaxed);
    while (threads_ < helpers) {
      try {
        std::thread(&Pool::Serve, this, seen).detach();
      } catch (...) {
        return;
      }
      ++threads_;
    }
  }

  // A helper's life: wait for a job newer than `seen`, take a place in it
  // if one is left, run the task, report back.
  void Serve(std::uint32_t seen) noexcept {
    for (;;) {
      job_.wait(seen, std::memory_order_acquire);
      const std::uint32_t job = job_.load(std::memory_order_acquire);
      if (job == seen) continue;
      seen = job;
      const std::uint64_t now = places_.load(std::memory_order_acquire);
      if (JobOf(now) == job && TakenOf(now) + 1 < OpenOf(now)) {
        job_.notify_one();
        job_.notify_one();
      }
      // Counted as active before taking a place: a caller that sees no
      // helper active after closing its job knows none will start on it.
      active_.fetch_add(1, std::memory_order_acq_rel);
      std::uint64_t places = places_.load(std::memory_order_acquire);
      while (JobOf(places) == job && TakenOf(places) < OpenOf(places)) {
        if (places_.compare_exchange_weak(places, places + 1,
                                          std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
          task_(context_, static_cast<std::size_t>(TakenOf(places) + 1));
          break;
        }
      }
      if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        active_.notify_all();
      }
    }
  }

  const long process_;
  std::atomic<bool> busy_{false};      // a call has the pool
  std::size_t threads_ = 0;            // helpers started (by the busy_ holder)
  std::atomic<std::uint32_t> job_{0};  // number of jobs posted
  std::atomic<std::uint64_t> places_{0};  // the current job's places
  std::atomic<std::uint32_t> active_{0};  // helpers inside a job
  // The current job's task, written before its number is posted and read
  // only by a helper that took a place in it.
  Task task_ = nullptr;
  void* context_ = nullptr;
};

// The pool of this process, made on first use (and again in a forked
// child); nullptr if there is no memory for one. Lock-free, so that a
// child never waits on a lock its parent's threads held.
Pool* CurrentPool() noexcept {
  static std::atomic<Pool*> current{nullptr};
  const long process = ProcessId();
  Pool* pool = current.load(std::memory_order_acquire);
  while (pool == nullptr || pool->process() != process) {
    Pool* const fresh = new (std::nothrow) Pool(process);
    if (fresh == nullptr) return nullptr;
    // A parent's pool is left as it is: its threads are not in this
    // process, and its locks may be held.
    if (current.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      return fresh;
    }
    delete fresh;  // another thread's pool went in first; `pool` is it
  }
  return pool;
}

}  // namespace

unsigned CoreCount() noexcept {
  static std::atomic<unsigned> cores{0};
  unsigned n = cores.load(std::memory_order_relaxed);
  if (n == 0) {
    n = std::max(1u, std::thread::hardware_concurrency());
    cores.store(n, std::memory_order_relaxed);
  }
  return n;
}

bool RunOnPool(std::size_t helpers, Task task, void* context) noexcept {
  // Calls asking for far more threads than cores get threads of their
  // own, so that one such call does not leave hundreds parked for good.
  if (helpers > std::max<std::size_t>(256, CoreCount())) return false;
  Pool* const pool = CurrentPool();
  return pool != nullptr && pool->Run(helpers, task, context);
}

}  // namespace detail
}  // namespace zorpy
