#include "frame/notice.h"

#include <atomic>

namespace zor::frame {
namespace {

std::atomic<NoticeHook> g_hook{nullptr};

}  // namespace

void ShowInternalError() noexcept {
  if (NoticeHook hook = g_hook.load()) {
    hook(kInternalError);
    return;
  }
  ShowPlatformNotice(kInternalError);
}

NoticeHook SetNoticeHookForTesting(NoticeHook hook) noexcept {
  return g_hook.exchange(hook);
}

}  // namespace zor::frame
