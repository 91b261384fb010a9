// The module writes every file itself: no second thread, nothing is ever queued.
#include "platform/file_writer.h"

bool StartDeferredWrites() { return false; }
void StopDeferredWrites() {}
bool DeferredWritesOn() { return false; }
bool DeferFile(DiskFile*, uint8_t*, uint32_t, const uint64_t*, int, uint32_t) { return false; }
void FinishDeferredWrites() {}
void SettleDeferredWrites() {}
