// Checks of an entry point's behaviour when its scratch requests fail.
#ifndef ZOR_MATH_TESTS_SUPPORT_OUTPUTS_H
#define ZOR_MATH_TESTS_SUPPORT_OUTPUTS_H

#include "frame/scratch.h"
#include "support/bits.h"

namespace zor::testing {

// Runs `call` with its first scratch request failing, then its second, and
// so on, until a run gets all the scratch it asks for. `call` returns
// whether it completed normally and checks its own failure behaviour
// otherwise. Returns the number of runs that failed.
template <class Call>
int FailEachScratchRequest(Call&& call) {
  for (int failures = 0;; ++failures) {
    frame::FailScratchAfterForTesting(failures);
    const bool completed = call();
    frame::FailScratchAfterForTesting(-1);
    if (completed) return failures;
  }
}

}  // namespace zor::testing

#endif  // ZOR_MATH_TESTS_SUPPORT_OUTPUTS_H
