#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/error_reporter.h"

// No static destructors run here: they could touch files the fatal path has already closed.
void EndProcess(int code) {
  fflush(nullptr);
  _exit(code);
}
