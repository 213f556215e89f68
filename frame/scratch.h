// Scratch memory: every temporary array of the library comes from here.
//
// Requests are sized as element count times element size. A request that
// cannot be met (exhaustion, or a size that does not fit in size_t) yields
// null; nothing throws. Entry points that need scratch check it before
// writing any output and fail cleanly.
#ifndef ZOR_MATH_FRAME_SCRATCH_H
#define ZOR_MATH_FRAME_SCRATCH_H

#include <cstddef>

namespace zor::frame {

void* AllocateScratch(std::size_t count, std::size_t element_size) noexcept;
void ReleaseScratch(void* block) noexcept;

// Internal hook for tests: the next `successes` requests on this thread are
// met and the one after fails. A negative value turns the hook off.
void FailScratchAfterForTesting(int successes) noexcept;

// An array of `count` elements of scratch, released when it goes out of
// scope. Elements are not initialised. Test ok() before use.
template <class T>
class ScratchArray {
 public:
  explicit ScratchArray(std::size_t count) noexcept
      : data_(static_cast<T*>(AllocateScratch(count, sizeof(T)))) {}
  ~ScratchArray() { ReleaseScratch(data_); }

  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;

  bool ok() const noexcept { return data_ != nullptr; }
  T* data() noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }

 private:
  T* data_;
};

}  // namespace zor::frame

#endif  // ZOR_MATH_FRAME_SCRATCH_H
