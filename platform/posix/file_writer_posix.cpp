// The deferred writer on a POSIX thread. The queue is a ring of jobs with three counters that
// only grow: head (the oldest job not yet collected; the caller's), next (the job the thread
// takes next; the thread's) and tail (one past the newest; the caller's). Jobs before next are
// done; only one side at a time works on jobs[next]: the thread, or the caller while the
// thread sleeps and the caller has claimed the queue. A failed job keeps next where it is
// until the caller has taken it up (and then moves it on itself, the thread standing still).
// The lock and the two condition variables are only for sleeping and claiming.
// Held shows (a file's line, the progress) wait in a second ring, each tagged with the tail
// at the time it was held: it is made once head has reached its tag, on the caller's thread.
#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "platform/disk_file.h"
#include "platform/file_backend.h"
#include "platform/file_writer.h"
#include "platform/heap.h"
#include "platform/hooks.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

// Bounded by files (the open-file table has 256 slots) and by bytes.
constexpr int kQueueFiles = 64;
constexpr uint64_t kQueueBytes = 16u << 20;
// The sleeping thread is woken when this many files wait (or when the caller waits).
constexpr uint64_t kWakeBatch = 8;
uint64_t wakeBatch = kWakeBatch;

struct Job {
  DiskFile* file;
  uint8_t* data;
  uint32_t size;
  uint32_t written;  // set by the thread
  uint64_t times[3];
  int timesGiven;
  uint32_t attributes;
  bool closeFailed;  // set by the thread
};

struct Writer {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t work = PTHREAD_COND_INITIALIZER;      // the thread sleeps here
  pthread_cond_t progress = PTHREAD_COND_INITIALIZER;  // the caller sleeps here
  pthread_t thread;
  bool running = false;
  bool stopping = false;  // under the lock
  // The caller does the queued jobs itself while the thread sleeps (under the lock).
  bool callerWorking = false;
  bool wakePending = false;  // the thread was woken and has not yet looked (under the lock)
  // Each side says before it sleeps that it does, then looks once more at the counters; the
  // other side stores its counter and then looks at that word (sequentially consistent both),
  // so one of them always sees the other and nobody sleeps through a change.
  std::atomic<bool> threadAsleep{false};
  std::atomic<bool> callerAsleep{false};
  std::atomic<bool> callerWaitsForAll{false};
  std::atomic<bool> failed{false};  // the thread stopped at jobs[next]
  std::atomic<uint64_t> next{0}, tail{0};
  uint64_t head = 0;
  uint64_t queuedBytes = 0;
  Job jobs[kQueueFiles];
};

Writer writer;
// The caller is taking up a failure: the thread stands still, and the questions and errors
// that this asks must not wait for it.
bool takingUp = false;

Job& At(uint64_t index) { return writer.jobs[index % kQueueFiles]; }

// A file has a line and a progress call or two; the names have a ring of their own. When
// either ring is full the queue is finished and the call made at once.
constexpr int kHeldShows = 512;
constexpr int kHeldNames = 96;

struct HeldShow {
  uint64_t tag;  // made once head reaches it
  uint64_t total, done;
  // Progress after bytes of the file being decoded were gathered: it follows that file (tag
  // is its job + 1), unless its write fails past those bytes.
  uint64_t gathered;
  bool isFile;
  bool skipping;
};

struct Held {
  HeldShow shows[kHeldShows];
  uint64_t first = 0, end = 0;
  char names[kHeldNames][kPathSize];
  uint64_t firstName = 0, endName = 0;
  bool showing = false;  // a front end's call that itself shows something does not come back here
};

Held held;

constexpr uint64_t kNoFailure = ~uint64_t(0);

// Makes the held calls whose files before them are collected (all: every one, nothing is
// queued any more); failedAt: the job at head failed after this many bytes, and the calls of
// its own progress up to them came before the failure.
bool MayShow(const HeldShow& show, bool all, uint64_t failedAt) {
  if (all || show.tag <= writer.head) return true;
  return failedAt != kNoFailure && show.gathered > 0 && show.tag == writer.head + 1 && show.gathered <= failedAt;
}

void ShowHeld(bool all = false, uint64_t failedAt = kNoFailure) {
  if (held.showing) return;
  held.showing = true;
  while (held.first != held.end && MayShow(held.shows[held.first % kHeldShows], all, failedAt)) {
    const HeldShow show = held.shows[held.first % kHeldShows];
    if (show.isFile) {
      // The break is checked where the call was held.
      Hooks().OnFileStart(held.names[held.firstName % kHeldNames], show.skipping);
      held.firstName++;
    } else {
      Hooks().OnProgress(show.total, show.done);
    }
    held.first++;
  }
  held.showing = false;
}

void SetTimes(const Job& job, FileHandle handle) {
  if (job.timesGiven == 0) return;
  SystemSetTimes(handle, (job.timesGiven & 1) ? &job.times[0] : nullptr, (job.timesGiven & 2) ? &job.times[1] : nullptr,
                 (job.timesGiven & 4) ? &job.times[2] : nullptr);
}

// The thread's part; false stops at this job.
bool Perform(Job& job) {
  while (job.written < job.size) {
    uint32_t n = 0;
    bool ok = job.file->WriteOnce(job.data + job.written, job.size - job.written, &n);
    job.written += n;
    if (ok && n > 0) continue;
    if (job.written < job.size) return false;
  }
  FileHandle handle = job.file->Handle();
  SetTimes(job, handle);
  if (!job.file->CloseHandleOnly()) {
    job.closeFailed = true;
    return false;
  }
  return true;
}

// What the sleeping caller waits for: room in the queue (or, when it waits for all, the end
// of the queue) or a failure.
bool CallerMayGoOn(uint64_t next, uint64_t tail) {
  return writer.failed.load() || next == tail || (!writer.callerWaitsForAll && tail - next <= kQueueFiles / 2);
}

void WakeCaller() {
  pthread_mutex_lock(&writer.lock);
  pthread_cond_signal(&writer.progress);
  pthread_mutex_unlock(&writer.lock);
}

void WakeThread() {
  pthread_mutex_lock(&writer.lock);
  writer.wakePending = true;
  pthread_cond_signal(&writer.work);
  pthread_mutex_unlock(&writer.lock);
}

void* Run(void*) {
  for (;;) {
    uint64_t next = writer.next.load();
    if (writer.failed.load() || next == writer.tail.load()) {
      pthread_mutex_lock(&writer.lock);
      writer.threadAsleep.store(true);
      while (!writer.stopping &&
             (writer.callerWorking || writer.failed.load() || writer.next.load() == writer.tail.load())) {
        pthread_cond_wait(&writer.work, &writer.lock);
      }
      writer.threadAsleep.store(false);
      writer.wakePending = false;
      bool stop = writer.stopping && (writer.failed.load() || writer.next.load() == writer.tail.load());
      pthread_mutex_unlock(&writer.lock);
      if (stop) return nullptr;
      continue;
    }
    if (Perform(At(next)))
      writer.next.store(next + 1);
    else
      writer.failed.store(true);
    if (writer.callerAsleep.load() && CallerMayGoOn(writer.next.load(), writer.tail.load())) WakeCaller();
  }
}

// Sleeps until there is room in the queue (all: until it is done) or a failure, waking the
// thread first.
void WaitForThread(bool all) {
  if (writer.threadAsleep.load()) WakeThread();
  pthread_mutex_lock(&writer.lock);
  writer.callerWaitsForAll.store(all);
  writer.callerAsleep.store(true);
  while (!CallerMayGoOn(writer.next.load(), writer.tail.load())) pthread_cond_wait(&writer.progress, &writer.lock);
  writer.callerAsleep.store(false);
  pthread_mutex_unlock(&writer.lock);
}

// The end of a job on the caller's thread, once the file is closed.
void Release(Job& job) {
  job.file->SetAttributes(job.attributes);
  Delete(job.file);
  Free(job.data);
  writer.queuedBytes -= job.size;
}

// True when the thread sleeps and the caller may do the queued jobs until ReleaseQueue.
bool ClaimQueue() {
  pthread_mutex_lock(&writer.lock);
  bool claimed = writer.threadAsleep.load() && !writer.wakePending && !writer.failed.load() && !writer.callerWorking;
  if (claimed) writer.callerWorking = true;
  pthread_mutex_unlock(&writer.lock);
  return claimed;
}

void ReleaseQueue() {
  pthread_mutex_lock(&writer.lock);
  writer.callerWorking = false;
  pthread_mutex_unlock(&writer.lock);
}

// The caller's part of a done job, in queue order.
void Collect(Job& job) {
  job.file->ClosedElsewhere(true);
  Release(job);
}

void CollectDone() {
  uint64_t done = writer.next.load();
  while (writer.head < done) {
    Collect(At(writer.head++));
    ShowHeld();
  }
}

// The failed job at head, on the caller's thread, as the direct write would have gone on.
void TakeUp(Job& job) {
  if (job.closeFailed) {
    job.file->ClosedElsewhere(false);
  } else {
    job.file->WriteAfterFailure(job.data + job.written, static_cast<int32_t>(job.size - job.written));
    SetTimes(job, job.file->Handle());
    job.file->Close();
  }
  Release(job);
}

// Takes up the failure the thread stopped at and lets it go on with the next job.
void TakeUpFailure() {
  // What came before the failed write (its file's line) is shown before its question.
  ShowHeld(false, At(writer.head).written);
  takingUp = true;
  TakeUp(At(writer.head));
  takingUp = false;
  writer.head++;
  ShowHeld();
  writer.next.store(writer.head);
  writer.failed.store(false);
  if (writer.threadAsleep.load()) WakeThread();
}

}  // namespace

bool StartDeferredWrites() {
  if (writer.running) return true;
  writer.stopping = false;
  held.first = held.end = held.firstName = held.endName = 0;
  // Signals (the console's break) stay with the caller's thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  writer.running = pthread_create(&writer.thread, nullptr, Run, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return writer.running;
}

void StopDeferredWrites() {
  if (!writer.running) return;
  FinishDeferredWrites();
  pthread_mutex_lock(&writer.lock);
  writer.stopping = true;
  pthread_cond_signal(&writer.work);
  pthread_mutex_unlock(&writer.lock);
  pthread_join(writer.thread, nullptr);
  writer.running = false;
}

bool DeferredWritesOn() { return writer.running; }

void SetDeferredWriteBatchForTests(uint32_t files) { wakeBatch = files != 0 ? files : kWakeBatch; }

bool DeferFile(DiskFile* file, uint8_t* data, uint32_t size, const uint64_t times[3], int timesGiven,
               uint32_t attributes) {
  if (!writer.running || takingUp) return false;
  for (;;) {
    CollectDone();
    uint64_t queued = writer.tail.load() - writer.head;
    if (queued == 0 || (queued < kQueueFiles && writer.queuedBytes + size <= kQueueBytes)) break;
    if (writer.failed.load() && writer.head == writer.next.load()) {
      // Taken up before this file goes on, in its turn.
      TakeUpFailure();
      continue;
    }
    WaitForThread(false);
  }
  uint64_t tail = writer.tail.load();
  Job& job = At(tail);
  job.file = file;
  job.data = data;
  job.size = size;
  job.written = 0;
  for (int i = 0; i < 3; i++) job.times[i] = (timesGiven & (1 << i)) ? times[i] : 0;
  job.timesGiven = timesGiven;
  job.attributes = attributes;
  job.closeFailed = false;
  writer.queuedBytes += size;
  writer.tail.store(tail + 1);
  // The thread is woken for a batch, not for every file.
  if (writer.threadAsleep.load() && tail + 1 - writer.next.load() >= wakeBatch) WakeThread();
  return true;
}

void FinishDeferredWrites() {
  if (!writer.running || takingUp) return;
  for (;;) {
    CollectDone();
    if (writer.head == writer.tail.load()) {
      ShowHeld(true);
      return;
    }
    if (writer.failed.load() && writer.head == writer.next.load()) {
      TakeUpFailure();
      continue;
    }
    // A sleeping thread (fewer files than a batch are queued) is not woken and waited for:
    // the caller does the jobs, a failure stopping them as it stops the thread.
    if (ClaimQueue()) {
      for (uint64_t next = writer.next.load(); next != writer.tail.load(); next++) {
        if (!Perform(At(next))) {
          writer.failed.store(true);
          break;
        }
        writer.next.store(next + 1);
      }
      ReleaseQueue();
      continue;
    }
    WaitForThread(true);
  }
}

void SettleDeferredWrites() {
  if (!writer.running || takingUp) return;
  while (writer.next.load() != writer.tail.load() && !writer.failed.load()) WaitForThread(true);
  // The lines of the files that are done are shown; those behind a failed file never are,
  // as the program would have ended at that file.
  CollectDone();
  if (!writer.failed.load()) ShowHeld(true);
  if (writer.failed.load() && At(writer.head).closeFailed) {
    // Its handle is gone: it is no longer open, and stays as a failed close leaves it.
    DiskFile* file = At(writer.head).file;
    file->SetReportErrors(false);
    file->ClosedElsewhere(false);
  }
}

void StartQueuedWrites() {
  if (!writer.running || takingUp) return;
  if (writer.threadAsleep.load() && !writer.failed.load() && writer.next.load() != writer.tail.load()) WakeThread();
}

namespace {

// Room for one more held call (and its name); false when it is to be made at once.
// ownBytes: the call comes after bytes of the file being decoded, which is not queued yet.
bool MayHold(bool withName, bool ownBytes) {
  if (!writer.running || takingUp) return false;
  CollectDone();
  if (!ownBytes && writer.head == writer.tail.load() && held.first == held.end) return false;
  if (held.end - held.first < kHeldShows && (!withName || held.endName - held.firstName < kHeldNames)) return true;
  FinishDeferredWrites();
  return false;
}

}  // namespace

bool HoldFileStart(const char* name, bool skipping) {
  if (!MayHold(true, false)) return false;
  CopyAtMost(held.names[held.endName % kHeldNames], name, kPathSize - 1);
  held.names[held.endName % kHeldNames][kPathSize - 1] = 0;
  held.endName++;
  held.shows[held.end++ % kHeldShows] = HeldShow{writer.tail.load(), 0, 0, 0, true, skipping};
  return true;
}

bool DeferredShowsHeld() { return held.first != held.end; }

bool HoldProgress(uint64_t total, uint64_t done, uint64_t gathered) {
  if (!MayHold(false, gathered > 0)) return false;
  uint64_t tag = writer.tail.load() + (gathered > 0 ? 1 : 0);
  held.shows[held.end++ % kHeldShows] = HeldShow{tag, total, done, gathered, false, false};
  return true;
}
