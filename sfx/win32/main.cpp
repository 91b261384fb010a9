// The module's WinMain: nothing runs after RunSfx, not even static destructors.
#include <windows.h>

#include "platform/error_reporter.h"
#include "sfx/win32/win32_shell.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { EndProcess(RunSfx()); }
