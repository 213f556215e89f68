// Memory for large new results, kept for reuse once their arrays are
// freed.
//
// glibc serves every allocation of 32 MiB and more with a fresh mapping
// and gives it back on free, so each large new result is faulted in and
// zeroed by the kernel again, call after call: for a byte colour
// conversion that doubled the memory written and took longer than the
// conversion itself (2500 x 3300, 1.9 ms against 0.9 ms into a caller's
// array), while a peer whose smaller result came back from the heap paid
// nothing. The few most recent such blocks are kept here, their pages in
// place, and the next result of a size that fits takes one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#  include <sys/mman.h>
#endif

#include "core.h"

namespace zorpy {
namespace {

// Results at least this large are served here. Below glibc's 32 MiB the
// heap may hand a freed result back with its pages, but only while no
// other allocation took its place: a peer's result between two of ours
// did, and 2 and 4 Mpixel byte conversions were faulted in afresh too.
constexpr std::size_t kCachedBytes = std::size_t{4} << 20;
// Blocks kept, and their bytes in all, at most.
constexpr std::size_t kKeptBlocks = 4;
constexpr std::size_t kKeptBytes = std::size_t{1} << 30;

struct Block {
  void* data;
  std::size_t bytes;
};

class BlockCache {
 public:
  // A kept block of `bytes` to 5/4 of that; data nullptr if none.
  Block Take(std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].bytes >= bytes && kept_[i].bytes / 5 * 4 <= bytes) {
        const Block block = kept_[i];
        total_ -= block.bytes;
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        return block;
      }
    }
    return {nullptr, 0};
  }

  // Keeps a block, freeing the oldest ones beyond the limits.
  void Give(Block block) noexcept {
    std::vector<void*> dropped;
    try {
      const std::lock_guard<std::mutex> lock(mutex_);
      kept_.push_back(block);
      total_ += block.bytes;
      while (kept_.size() > kKeptBlocks || total_ > kKeptBytes) {
        dropped.push_back(kept_.front().data);
        total_ -= kept_.front().bytes;
        kept_.erase(kept_.begin());
      }
    } catch (...) {
      std::free(block.data);  // no memory to keep it
    }
    for (void* data : dropped) std::free(data);
  }

 private:
  std::mutex mutex_;
  std::vector<Block> kept_;  // oldest first
  std::size_t total_ = 0;
};

// Never destroyed: arrays freed while the interpreter finalises still give
// their blocks back.
BlockCache& Cache() {
  static BlockCache* const cache = new BlockCache;
  return *cache;
}

}  // namespace

py::tuple NewResult(const std::vector<py::ssize_t>& shape,
                    const py::dtype& dtype) {
  std::size_t bytes = static_cast<std::size_t>(dtype.itemsize());
  bool too_big = false;
  for (const py::ssize_t n : shape) {
    Require(n >= 0, "shape must not be negative");
    too_big |=
        __builtin_mul_overflow(bytes, static_cast<std::size_t>(n), &bytes);
  }
  // NumPy tells an impossible size itself.
  if (too_big || bytes < kCachedBytes) {
    return py::make_tuple(py::array(dtype, shape), true);
  }
  Block block = Cache().Take(bytes);
  const bool fresh = block.data == nullptr;
  if (fresh) {
    block = {std::malloc(bytes), bytes};
    if (block.data == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // As NumPy asks for its large arrays: the page split of the
    // conversions counts on 2 MiB pages.
    const auto start = reinterpret_cast<std::uintptr_t>(block.data);
    const std::uintptr_t first = (start + 4095) / 4096 * 4096;
    if (start + bytes > first) {
      madvise(reinterpret_cast<void*>(first), start + bytes - first,
              MADV_HUGEPAGE);
    }
#endif
  }
  Block* owned = nullptr;
  try {
    owned = new Block(block);
  } catch (...) {
    std::free(block.data);
    throw;
  }
  // The capsule gives the block back when the array is freed.
  py::capsule owner(owned, [](void* pointer) {
    Block* const held = static_cast<Block*>(pointer);
    Cache().Give(*held);
    delete held;
  });
  return py::make_tuple(py::array(dtype, shape, block.data, owner), fresh);
}

}  // namespace zorpy
