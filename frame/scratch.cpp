#include "frame/scratch.h"

#include <limits>
#include <new>

namespace zor::frame {
namespace {

thread_local int t_successes_before_failure = -1;

}  // namespace

void* AllocateScratch(std::size_t count, std::size_t element_size) noexcept {
  if (t_successes_before_failure == 0) {
    t_successes_before_failure = -1;
    return nullptr;
  }
  if (t_successes_before_failure > 0) --t_successes_before_failure;

  if (element_size != 0 &&
      count > std::numeric_limits<std::size_t>::max() / element_size) {
    return nullptr;
  }
  return ::operator new(count* element_size, std::nothrow);
}

void ReleaseScratch(void* block) noexcept { ::operator delete(block); }

void FailScratchAfterForTesting(int successes) noexcept {
  t_successes_before_failure = successes < 0 ? -1 : successes;
}

}  // namespace zor::frame
