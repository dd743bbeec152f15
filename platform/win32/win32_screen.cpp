// SPDX-License-Identifier: MIT
// What the Win32 backend and the OLE picture service both ask of the screen.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "platform/win32/win32_screen.h"

#include <windows.h>

int ScreenDensity(int which) {
  HWND desktop = GetDesktopWindow();
  HDC context = GetDC(desktop);
  if (context == nullptr) return 96;
  int density = GetDeviceCaps(context, which);
  ReleaseDC(desktop, context);
  return density > 0 ? density : 96;
}
