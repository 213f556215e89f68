// Shared pieces of the compiled module zor_math._core: checked access to
// the data of NumPy arrays, dispatch on the element type, and the loop that
// spreads independent items over threads with the GIL released (its pool
// of threads lives in pool.cpp).
//
// Every function of the module checks the arrays it is given (element
// type, C order, alignment, writability, element count) before any of the
// library's code runs, so that no call from Python can make the library
// read or write outside an array. The Python layer checks the arguments
// first and gives the friendlier messages; these checks are the backstop.
#ifndef ZOR_MATH_PYTHON_CORE_H
#define ZOR_MATH_PYTHON_CORE_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorpy {

namespace py = pybind11;

inline void Require(bool condition, const std::string& message) {
  if (!condition) throw py::value_error(message);
}

// A count handed to the library as an int.
inline int AsInt(std::size_t count, const char* what) {
  Require(count <= static_cast<std::size_t>(INT_MAX),
          std::string(what) + " is too large for the library (at most " +
              std::to_string(INT_MAX) + ")");
  return static_cast<int>(count);
}

namespace detail {

inline void CheckLayout(const py::array& array, const char* name,
                        std::size_t count) {
  const auto flags = py::detail::array_proxy(array.ptr())->flags;
  Require((flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0,
          std::string(name) + " must be C-contiguous");
  Require((flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0,
          std::string(name) + " must be aligned");
  Require(static_cast<std::size_t>(array.size()) == count,
          std::string(name) + " must have " + std::to_string(count) +
              " elements, not " + std::to_string(array.size()));
}

template <class T>
void CheckType(const py::array& array, const char* name) {
  if (!py::isinstance<py::array_t<T>>(array)) {
    throw py::type_error(std::string(name) + " must have dtype " +
                         std::string(py::str(py::dtype::of<T>())) + ", not " +
                         std::string(py::str(array.dtype())));
  }
}

}  // namespace detail

// The elements of an input array of exactly `count` elements of type T.
template <class T>
const T* In(const py::array& array, const char* name, std::size_t count) {
  detail::CheckType<T>(array, name);
  detail::CheckLayout(array, name, count);
  return static_cast<const T*>(array.data());
}

// The elements of an output array: as In, and writable.
template <class T>
T* Out(py::array& array, const char* name, std::size_t count) {
  detail::CheckType<T>(array, name);
  detail::CheckLayout(array, name, count);
  Require(array.writeable(), std::string(name) + " must be writable");
  return static_cast<T*>(array.mutable_data());
}

// Calls body(T{}) with T the element type of `array`, one of the types
// that rasters come in; a TypeError names the argument otherwise.
template <class Body>
auto WithRasterType(const py::array& array, const char* name, Body&& body) {
  if (py::isinstance<py::array_t<std::uint8_t>>(array))
    return body(std::uint8_t{});
  if (py::isinstance<py::array_t<std::int8_t>>(array))
    return body(std::int8_t{});
  if (py::isinstance<py::array_t<std::uint16_t>>(array))
    return body(std::uint16_t{});
  if (py::isinstance<py::array_t<std::int16_t>>(array))
    return body(std::int16_t{});
  if (py::isinstance<py::array_t<std::uint32_t>>(array))
    return body(std::uint32_t{});
  if (py::isinstance<py::array_t<std::int32_t>>(array))
    return body(std::int32_t{});
  if (py::isinstance<py::array_t<float>>(array)) return body(float{});
  if (py::isinstance<py::array_t<double>>(array)) return body(double{});
  throw py::type_error(std::string(name) + " has unsupported dtype " +
                       std::string(py::str(array.dtype())));
}

// Runs f() with the GIL released and returns its result. The GIL is taken
// back by a plain call rather than in a destructor: a thread that takes it
// back while the interpreter finalises (a daemon thread inside a call at
// exit) is ended by Python with an unwind of its stack, and that unwind
// must not leave a noexcept function such as a destructor, or the process
// aborts. f may throw; the GIL is then taken back before the exception
// goes on.
template <class F>
auto WithoutGil(F&& f) -> decltype(f()) {
  PyThreadState* const state = PyEval_SaveThread();
  if constexpr (std::is_void_v<decltype(f())>) {
    try {
      f();
    } catch (...) {
      PyEval_RestoreThread(state);
      throw;
    }
    PyEval_RestoreThread(state);
  } else {
    std::optional<decltype(f())> result;
    try {
      result.emplace(f());
    } catch (...) {
      PyEval_RestoreThread(state);
      throw;
    }
    PyEval_RestoreThread(state);
    return std::move(*result);
  }
}

namespace detail {

// std::thread::hardware_concurrency(), at least 1, asked once.
unsigned CoreCount() noexcept;

// One thread's part of a parallel call: task(context, worker).
using Task = void (*)(void* context, std::size_t worker) noexcept;

// Runs task(context, 0) on the calling thread and task(context, i) for
// i = 1..helpers at most (fewer if the system refuses threads) on the
// module's pool of parked threads (pool.cpp), and returns once all have
// returned. Returns false, having run nothing, when the pool is in use by
// another call or the call asks for far more threads than there are cores.
bool RunOnPool(std::size_t helpers, Task task, void* context) noexcept;

}  // namespace detail

// The most threads a call runs on, four times what the pool serves (see
// RunOnPool). More would only add threads that wait for a core, each with
// its stack and its copy of the call's scratch (WorkerScratch), which for
// a classification grows with classes x bands: 100 classes of 200 bands
// over 65536 threads took 10 GB.
inline std::size_t MaxWorkers() {
  return 4 * std::max<std::size_t>(256, detail::CoreCount());
}

// The number of threads that ParallelFor uses for `count` items:
// `threads` itself when positive, else one per core, never more than the
// items nor than MaxWorkers().
inline std::size_t WorkerCount(std::size_t count, int threads) {
  const std::size_t wanted =
      threads > 0 ? static_cast<std::size_t>(threads) : detail::CoreCount();
  return std::max<std::size_t>(1, std::min({wanted, count, MaxWorkers()}));
}

namespace detail {

// Notes the interpreter's main thread (at import, with the GIL).
void RememberMainThread();

// Lets a long call that runs without the GIL answer a signal (Ctrl-C)
// between blocks of its work. Only the interpreter's main thread runs
// Python's signal handlers, so only there does Stopped() take the GIL back,
// at most every few milliseconds, to run them (PyErr_CheckSignals); on any
// other thread it costs nothing. Once a handler raises, Stopped() stays
// true, the error waits in the thread state, and the call must stop at its
// next block boundary and raise it (py::error_already_set) with the GIL
// taken back from state().
//
// The GIL is taken back on the main thread only: a daemon thread that
// takes it while the interpreter finalises is ended by an unwind that must
// not leave a noexcept function (see WithoutGil), and Stopped() is one.
class SignalWatch {
 public:
  // state: the calling thread's, whose GIL it has just released.
  explicit SignalWatch(PyThreadState* state) noexcept;
  bool Stopped() noexcept;
  bool raised() const noexcept { return raised_; }
  PyThreadState* state() const noexcept { return state_; }

 private:
  PyThreadState* state_;
  const bool watching_;
  bool raised_ = false;
  std::chrono::steady_clock::time_point next_;
};

// The number of items a thread takes at a time: grown from four while a
// block takes under half a millisecond and shrunk when one takes over 4,
// up to `largest`, so that a thread reaches a block boundary (where the
// call can stop) every few milliseconds whatever an item costs, without
// a boundary per cheap item. Blocks of one item at most are not timed.
class BlockClock {
 public:
  explicit BlockClock(std::size_t largest) noexcept
      : largest_(largest), size_(std::min<std::size_t>(largest, 4)) {}
  std::size_t size() const noexcept { return size_; }
  void Started() noexcept {
    if (largest_ > 1) start_ = std::chrono::steady_clock::now();
  }
  void Finished() noexcept {
    if (largest_ > 1) Adapt();
  }

 private:
  void Adapt() noexcept;

  std::size_t largest_;
  std::size_t size_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace detail

// Runs f(watch) with the GIL released, watch a detail::SignalWatch that f
// asks between blocks of its work whether to stop; raises the signal
// handler's exception (KeyboardInterrupt for Ctrl-C) once f returns, if one
// did. f must not throw.
template <class F>
void WithoutGilUntilSignal(F&& f) {
  detail::SignalWatch watch(PyEval_SaveThread());
  f(watch);
  PyEval_RestoreThread(watch.state());
  if (watch.raised()) throw py::error_already_set();
}

namespace detail {

// Runs work(worker) for every worker below `workers` (at least 2) and
// returns when all have returned: the calling thread is worker 0, the
// others run on the module's pool, or on threads of their own when the pool
// is busy with another Python thread's call (fewer when the system refuses
// some; those started and this one then share the work).
template <class Work>
void RunOnWorkers(std::size_t workers, const Work& work) {
  const Task task = [](void* context, std::size_t worker) noexcept {
    (*static_cast<const Work*>(context))(worker);
  };
  if (RunOnPool(workers - 1, task,
                const_cast<void*>(static_cast<const void*>(&work)))) {
    return;
  }
  std::vector<std::thread> own;
  try {
    own.reserve(workers - 1);
    for (std::size_t i = 1; i < workers; ++i) own.emplace_back(work, i);
  } catch (...) {
  }
  work(0);
  for (std::thread& thread : own) thread.join();
}

}  // namespace detail

// As ParallelFor, on exactly `workers` threads (fewer if the system
// refuses some), from a thread that has released the GIL, without stopping
// for signals: for the parts of one item that the item's own loop shares
// out (an inversion's panel of columns).
template <class Body>
void ParallelForReleased(std::size_t count, std::size_t workers, Body&& body) {
  if (count == 0) return;
  if (workers <= 1) {
    body(std::size_t{0}, std::size_t{0}, count);
    return;
  }
  const std::size_t chunk = std::max<std::size_t>(1, count / (workers * 8));
  std::atomic<std::size_t> next{0};
  const auto work = [&](std::size_t worker) noexcept {
    for (;;) {
      const std::size_t begin = next.fetch_add(chunk);
      if (begin >= count) return;
      body(worker, begin, std::min(count, begin + chunk));
    }
  };
  detail::RunOnWorkers(workers, work);
}

// The items worth a second thread when each costs about `nanoseconds` on
// one thread: about 50 us of work. A parked helper takes tens of
// microseconds to wake and start on this machine, and a call much shorter
// than that is mostly done by the caller before helpers arrive: with
// shares of 10 or 25 us, calls of 8 x 8 to 512 x 512 of every kind still
// ran up to 0.7 or 0.86 of their one-thread speed with default threads;
// with 50 us, 0.98 to 0.99 (level, within the noise).
inline std::size_t GrainFor(double nanoseconds) {
  const double items = 50000.0 / nanoseconds;
  return items < 1.0 ? 1 : static_cast<std::size_t>(items);
}

// The threads a call of `count` items uses when a thread should have at
// least `grain` items to be worth waking: WorkerCount, but no more than
// count / grain (at least one).
inline std::size_t GrainedWorkers(std::size_t count, int threads,
                                  std::size_t grain) {
  return std::min(
      WorkerCount(count, threads),
      std::max<std::size_t>(1, count / std::max<std::size_t>(1, grain)));
}

// Runs body(worker, begin, end) over consecutive ranges that together
// cover 0..count-1 exactly once, with the GIL released, on
// GrainedWorkers(count, threads, grain) threads; `worker` (below
// WorkerCount(count, threads)) tells which thread runs the range, so that
// each can own scratch allocated beforehand. The items must be
// independent: a range is computed in ascending order, but ranges run in
// any order. body must not throw or touch Python objects.
//
// `grain` is the number of items below which a second thread costs more
// to wake than it saves; calls of fewer than twice as many run on the
// calling thread alone. One thread runs the body on the calling thread
// alone. More run on the module's pool, the calling thread taking part; a
// call that finds the pool busy with another Python thread's call starts
// threads of its own for the call, as fewer threads are started when the
// system refuses one.
//
// Each thread takes ranges of a few milliseconds' work (BlockClock). A
// signal whose handler raises (Ctrl-C) stops every thread at its next
// range boundary and is raised here once all have stopped: the items not
// reached are left unwritten, and the pool is ready for the next call.
template <class Body>
void ParallelFor(std::size_t count, int threads, Body&& body,
                 std::size_t grain = 1) {
  if (count == 0) return;
  const std::size_t workers = GrainedWorkers(count, threads, grain);
  // Ranges several times smaller than a fair share, taken in turn, keep
  // every thread busy when items differ in cost; one thread takes ranges
  // as long as their time allows.
  const std::size_t largest =
      workers == 1 ? count : std::max<std::size_t>(1, count / (workers * 8));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  WithoutGilUntilSignal([&](detail::SignalWatch& watch) {
    const auto work = [&](std::size_t worker) noexcept {
      detail::BlockClock block(largest);
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t size = block.size();
        const std::size_t begin = next.fetch_add(size);
        if (begin >= count) return;
        block.Started();
        body(worker, begin, std::min(count, begin + size));
        block.Finished();
        // Worker 0 is the calling thread.
        if (worker == 0 && watch.Stopped())
          stop.store(true, std::memory_order_relaxed);
      }
    };
    if (workers == 1) {
      work(0);
      return;
    }
    detail::RunOnWorkers(workers, work);
  });
}

// Per-thread scratch for ParallelFor: `size` doubles for each worker. The
// workers' parts lie at least 128 bytes apart, so that threads writing
// their own scratch never share a cache line (nor an adjacent-line
// prefetch pair).
class WorkerScratch {
 public:
  WorkerScratch(std::size_t workers, std::size_t size)
      : stride_((size + 31) / 16 * 16), data_(workers * stride_ + 16) {}
  double* operator[](std::size_t worker) {
    return data_.data() + 16 + worker * stride_;
  }

 private:
  static_assert(sizeof(double) * 16 == 128, "16 doubles span 128 bytes");
  std::size_t stride_;
  std::vector<double> data_;
};

// A new C-ordered array of `shape` and `dtype` for a result, and whether
// its memory is fresh from the system (its pages not yet touched). Large
// ones reuse the memory of large results freed before (buffers.cpp).
py::tuple NewResult(const std::vector<py::ssize_t>& shape,
                    const py::dtype& dtype);

void RegisterClassify(py::module_& module);
void RegisterFit(py::module_& module);
void RegisterLinalg(py::module_& module);
void RegisterPixel(py::module_& module);
void RegisterPolygon(py::module_& module);
void RegisterRaster(py::module_& module);

}  // namespace zorpy

#endif  // ZOR_MATH_PYTHON_CORE_H
