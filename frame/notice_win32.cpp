// On Windows the notice is a modal message box on the calling thread:
// caption "zor_math", the text, one OK button and no icon. It returns when
// the user closes the box; the box's result carries no information.
#include <windows.h>

#include "frame/notice.h"

namespace zor::frame {

void ShowPlatformNotice(const char* text) noexcept {
  // The library's texts are short; a longer one is cut to fit, and the
  // last element stays the terminator whatever the conversion writes.
  wchar_t wide[256] = {};
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, 255);
  MessageBoxW(nullptr, wide, L"zor_math", MB_OK);
}

}  // namespace zor::frame
