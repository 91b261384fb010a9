#include <windows.h>

#include <stdio.h>

#include "platform/error_reporter.h"
#include "platform/hooks.h"

// No static destructors run here: they could touch files the fatal path has already closed.
void EndProcess(int code) {
  fflush(nullptr);
  ExitProcess(static_cast<UINT>(code));
}
