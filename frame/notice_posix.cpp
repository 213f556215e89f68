// Without a desktop message box the notice is one line on standard error.
#include <cstdio>

#include "frame/notice.h"

namespace zor::frame {

void ShowPlatformNotice(const char* text) noexcept {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

}  // namespace zor::frame
