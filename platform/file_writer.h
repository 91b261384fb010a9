// Deferred writes: small new files that the extraction finished are written, given their
// times and closed on a second thread while the caller decodes the next ones, so that the
// decoder and the file system work at the same time. Only those system calls move: the caller
// has created each file (names, questions and replacing stay in order), and it collects each
// one when done (its attributes, the open-file table), so the files end exactly as when
// written directly. A failure stops the thread at that file; the caller takes it up on its own
// thread with the usual retry question and error before it shows or asks anything else: the
// hooks that do (platform/hooks.h) finish the deferred files first. A file's line and the
// progress, which must not wait for the files, are held instead while files are queued and
// shown when the files before them are collected, so that everything is shown in the order
// of writing directly. The POSIX backend runs a thread; on Win32 there is none and the module
// writes directly.
#pragma once

#include <cstdint>

class DiskFile;

#ifdef _WIN32
// The module writes every file itself: nothing is ever queued, and the code that would queue
// drops out of it.
inline bool StartDeferredWrites() { return false; }
inline void StopDeferredWrites() {}
inline bool DeferredWritesOn() { return false; }
inline bool DeferFile(DiskFile*, uint8_t*, uint32_t, const uint64_t*, int, uint32_t) { return false; }
inline void FinishDeferredWrites() {}
inline void SettleDeferredWrites() {}
inline void StartQueuedWrites() {}
inline bool HoldFileStart(const char*, bool) { return false; }
inline bool HoldProgress(uint64_t, uint64_t, uint64_t) { return false; }
inline bool DeferredShowsHeld() { return false; }
inline void SetDeferredWriteBatchForTests(uint32_t) {}
#else
// False where no thread can be started: nothing is deferred then.
bool StartDeferredWrites();
// Finishes what is queued and ends the thread.
void StopDeferredWrites();
bool DeferredWritesOn();

// Queues the rest of a file's life: size bytes of data (from Allocate), the system times given
// by the bits of timesGiven (as DiskFile::SystemTimesOf), the close, then the attributes.
// file (from New, created where nothing stood, open, nothing written yet) and data belong to
// the queue from here. Waits while the queue is full. False when deferring is off: nothing
// was taken.
bool DeferFile(DiskFile* file, uint8_t* data, uint32_t size, const uint64_t times[3], int timesGiven,
               uint32_t attributes);

// Waits until every queued file is done; a failure is taken up here in its file's turn (the
// retry question, the error and the program's end, as for a direct write). Files the thread
// was not yet woken for (fewer than a batch) are written here instead.
void FinishDeferredWrites();
// For the fatal path: lets the thread finish what it can without asking anything; a file that
// failed and those after it stay open and registered, so that the cleanup deletes them.
void SettleDeferredWrites();
// Wakes the sleeping thread for the files queued (fewer than a batch): the caller is about to
// spend a while on a file of its own, and the lines held behind them come out meanwhile.
void StartQueuedWrites();

// The front end's OnFileStart and OnProgress, held while files are queued: made once the
// files queued before them are collected (a failure among those taken up first), in their
// order. False when nothing is queued (or deferring is off): the caller makes the call itself.
// Those held are made by FinishDeferredWrites at the latest; the front end's message pump is
// not run when the call is held (the console's does nothing).
bool HoldFileStart(const char* name, bool skipping);
// gathered: bytes of the file being decoded gathered so far (for DeferFile). A write of that
// file that fails at a later byte is taken up before this call is made, as the direct write
// of those bytes would have failed before it.
bool HoldProgress(uint64_t total, uint64_t done, uint64_t gathered);
// Calls are held: showing them loads texts (the front end's ring of loaded texts), so a text
// loaded before FinishDeferredWrites is copied first.
bool DeferredShowsHeld();

// Test seam: the sleeping thread is woken once this many files wait (0: the usual batch);
// with 1, every file is handed to the thread. Set it before starting.
void SetDeferredWriteBatchForTests(uint32_t files);
#endif
