// The library's one user-visible message.
#ifndef ZOR_MATH_FRAME_NOTICE_H
#define ZOR_MATH_FRAME_NOTICE_H

namespace zor::frame {

inline constexpr char kInternalError[] = "Internal Error";

// Tells the user "Internal Error" and returns once the user has seen it:
// a modal message box where the platform has one, otherwise one line on
// standard error. Call it inside the module-state scope.
void ShowInternalError() noexcept;

// Internal hook for tests: when set, receives the text instead of the
// user. Returns the previous hook.
using NoticeHook = void (*)(const char* text);
NoticeHook SetNoticeHookForTesting(NoticeHook hook) noexcept;

// The platform's way of showing the text (notice_posix.cpp or
// notice_win32.cpp).
void ShowPlatformNotice(const char* text) noexcept;

}  // namespace zor::frame

#endif  // ZOR_MATH_FRAME_NOTICE_H
