/*
 * Turns filter descriptions read from a bit stream into pending records, then applies them to
 * window data as it is flushed. AddFilter picks or creates a program slot, and FillPending reads
 * the remaining fields into a new record that borrows the program's commands. Flush walks the
 * records in the order they were added, writes unfiltered ranges straight to the sink and passes
 * filtered blocks through the machine. Running memory totals for programs and pending records are
 * checked against limits, so additions and deletions must keep them in step.
 */
#include "unpack/filter_scheduler.h"

#include <cstring>


namespace {

void PutLe32(uint8_t* p, uint32_t v) {
  // Storing byte by byte gives little-endian order on any host.
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// What a record holds on the heap, roughly: itself, its data and its parsed commands.
size_t RecordMemory(const FilterRecord& r) {
  return sizeof(FilterRecord) + r.globalData.Length() + r.staticData.Length() +
         r.commands.Length() * sizeof(FilterCommand);
}

}  // namespace

FilterScheduler::~FilterScheduler() { ReleaseFilters(); }

void FilterScheduler::ReleaseFilters() {
  for (size_t i = 0; i < programs.Length(); i++) Delete(programs[i]);
  for (size_t i = 0; i < pending.Length(); i++) Delete(pending[i]);
  programs.Clear();
  pending.Clear();
  oldLengths.Clear();
  lastSlot = 0;
  programMemory_ = 0;
  pendingMemory_ = 0;
}

void FilterScheduler::DeletePending(size_t index) {
  FilterRecord* record = pending[index];
  // The size must be taken before the record is deleted. The entry becomes null instead of being
  // removed, so indexes stay valid while Flush is looping; AddFilter closes the gaps later.
  pendingMemory_ -= RecordMemory(*record);
  Delete(record);
  pending[index] = nullptr;
}

// True once a field has consumed bits beyond the copied body.
bool FilterScheduler::Overrun() const {
  // With a 3-byte body, byte 3 bit 0 means exactly used up, while byte 3 bit 1 is an overrun.
  return body_.bytePosition > bodyLength_ || (body_.bytePosition == bodyLength_ && body_.bitPosition > 0);
}

bool FilterScheduler::AddFilter(uint8_t first, const uint8_t* body, uint32_t length, uint32_t windowPosition,
                                uint32_t flushedPosition) {
  machine.EnsureMemory();
  bodyLength_ = body_.Fill(body, length);

  uint32_t slot;
  if (first & 0x80) {
    uint32_t n = ReadFilterNumber(body_);
    if (Overrun()) return false;
    // Number 0 drops all programs and pending records and starts again at slot 0; otherwise n
    // means slot n - 1.
    if (n == 0) {
      ReleaseFilters();
      slot = 0;
    } else {
      slot = n - 1;
    }
  } else {
    slot = lastSlot;
  }
  // A slot equal to the program count creates a program: with two programs, 0 and 1 reuse, 2
  // creates and 3 is rejected.
  if (slot > programs.Length() || slot > oldLengths.Length()) return false;

  lastSlot = slot;
  bool newSlot = slot == programs.Length();
  FilterRecord* program;
  if (newSlot) {
    if (programMemory_ + sizeof(FilterRecord) > kFilterProgramMemoryLimit) {
      limitReached = true;
      return false;
    }
    program = New<FilterRecord>();
    if (program == nullptr) ReportMemoryError();
    programs.Push(program);
    oldLengths.Push(0);
    programMemory_ += sizeof(FilterRecord);
  } else {
    program = programs[slot];
    program->runCount++;
  }

  // Compact the pending list; the new record takes the first free place.
  size_t count = pending.Length();
  size_t used = 0;
  // Packing keeps the order but leaves stale pointers behind: [null, A, null, B] becomes [A, B,
  // null, B]. Entries from used onwards must therefore be overwritten or cleared on both paths
  // below, or B would be deleted twice.
  for (size_t i = 0; i < count; i++)
    if (pending[i]) pending[used++] = pending[i];
  if (pendingMemory_ + sizeof(FilterRecord) > kPendingFilterMemoryLimit) {
    for (size_t i = used; i < count; i++) pending[i] = nullptr;
    limitReached = true;
    return false;
  }
  FilterRecord* record = New<FilterRecord>();
  if (record == nullptr) ReportMemoryError();
  size_t place = used;
  if (used == count) {
    pending.Push(record);
  } else {
    pending[used] = record;
    for (size_t i = used + 1; i < count; i++) pending[i] = nullptr;
  }

  if (!FillPending(record, program, newSlot, first, slot, windowPosition, flushedPosition)) {
    // Deleted directly, not through DeletePending, because its memory has not yet been added to
    // pendingMemory_.
    Delete(record);
    pending[place] = nullptr;
    return false;
  }
  pendingMemory_ += RecordMemory(*record);
  if (pendingMemory_ > kPendingFilterMemoryLimit) {
    DeletePending(place);
    limitReached = true;
    return false;
  }
  return true;
}

bool FilterScheduler::FillPending(FilterRecord* record, FilterRecord* program, bool newSlot, uint8_t first,
                                  uint32_t slot, uint32_t windowPosition, uint32_t flushedPosition) {
  record->runCount = program->runCount;

  uint32_t start = ReadFilterNumber(body_);
  if (first & 0x40) start += 258;
  record->blockStart = (windowPosition + start) & kWindowMask;
  // Without the length flag, the slot's previous block length is used again; a new slot starts
  // with 0.
  record->blockLength = (first & 0x20) ? ReadFilterNumber(body_) : oldLengths[slot];
  if (Overrun()) return false;
  // The masked difference is the distance from the write position forward to the oldest unflushed
  // byte. With positions 100 and 300 it is 200, so a start of 250 lies beyond it and must wait for
  // a later flush. Equal positions would give 0 and defer everything, hence the first test.
  record->nextWindow =
      flushedPosition != windowPosition && start >= ((flushedPosition - windowPosition) & kWindowMask);
  oldLengths[slot] = record->blockLength;

  uint32_t* r = record->initRegisters;
  for (int i = 0; i < 7; i++) r[i] = 0;
  r[3] = kFilterGlobalAddress;
  r[4] = record->blockLength;
  r[5] = record->runCount;
  if (first & 0x10) {
    uint32_t mask = body_.ReadBits(7);
    // Bit i replaces the default of register i, so mask 0x11 reads new values for registers 0 and
    // 4. The record's own blockLength is unaffected.
    for (int i = 0; i < 7; i++)
      if (mask & (1u << i)) r[i] = ReadFilterNumber(body_);
    if (Overrun()) return false;
  }

  if (newSlot) {
    uint32_t codeSize = ReadFilterNumber(body_);
    if (Overrun() || codeSize == 0 || codeSize >= 0x10000) return false;
    code_.SetLength(codeSize);
    for (uint32_t i = 0; i < codeSize; i++) {
      code_[i] = uint8_t(body_.ReadBits(8));
      if (Overrun()) return false;
    }
    machine.ParseProgram(code_.Data(), codeSize, *program);
    // AddFilter already charged the bare record, so its size is subtracted here to avoid counting
    // it twice.
    programMemory_ += RecordMemory(*program) - sizeof(FilterRecord) + codeSize;
    if (programMemory_ > kFilterProgramMemoryLimit) {
      limitReached = true;
      return false;
    }
  }

  // The commands are borrowed, so the program must outlive this record; ReleaseFilters deletes
  // both together.
  record->sharedCommands = &program->commands;
  size_t staticSize = program->staticData.Length();
  if (staticSize >= 1 && staticSize < kFilterGlobalSize) {
    record->staticData.SetLength(staticSize);
    memcpy(record->staticData.Data(), program->staticData.Data(), staticSize);
  }

  record->globalData.SetLength(kFilterFixedGlobalSize);
  uint8_t* g = record->globalData.Data();
  memset(g, 0, kFilterFixedGlobalSize);
  for (int i = 0; i < 7; i++) PutLe32(g + 4 * i, r[i]);
  PutLe32(g + kGlobalBlockLength, record->blockLength);
  PutLe32(g + kGlobalRunCount, record->runCount);

  if (first & 0x08) {
    uint32_t dataSize = ReadFilterNumber(body_);
    if (Overrun() || dataSize >= 0x10000) return false;
    // Only the first kFilterGlobalSize bytes ever reach the machine, and a longer global area
    // leaves no room for static data either way; the rest is read and dropped.
    uint32_t keep = kFilterFixedGlobalSize + dataSize;
    if (keep > kFilterGlobalSize) keep = kFilterGlobalSize;
    if (record->globalData.Length() < keep) record->globalData.SetLength(keep);
    // Fetched again because growing the array may have moved its storage.
    g = record->globalData.Data();
    for (uint32_t i = 0; i < dataSize; i++) {
      uint8_t v = uint8_t(body_.ReadBits(8));
      if (Overrun()) return false;
      if (kFilterFixedGlobalSize + i < keep) g[kFilterFixedGlobalSize + i] = v;
    }
  }
  return true;
}

void FilterScheduler::RunFilter(FilterRecord& record, uint64_t writtenSize) {
  if (record.globalData.Length() >= kFilterFixedGlobalSize) {
    // The written size is known only at run time. Register 6 takes the low 32 bits, and the global
    // area gets both halves: 0x100000005 is stored as 5, then 1.
    record.initRegisters[6] = uint32_t(writtenSize);
    uint8_t* g = record.globalData.Data();
    PutLe32(g + kGlobalWrittenSize, uint32_t(writtenSize));
    PutLe32(g + kGlobalWrittenSize + 4, uint32_t(writtenSize >> 32));
  }
  machine.RunProgram(record);
}

void FilterScheduler::Flush(const uint8_t* window, uint32_t windowPosition, uint32_t& flushedPosition,
                            FlushOutput& sink) {
  // border is the first window byte not yet written, and size is the distance from there to
  // windowPosition; both are updated together.
  uint32_t border = flushedPosition;
  uint32_t size = (windowPosition - border) & kWindowMask;
  const size_t count = pending.Length();
  for (size_t i = 0; i < count; i++) {
    FilterRecord* record = pending[i];
    if (record == nullptr) continue;
    if (record->nextWindow) {
      // Skipped for this flush only; the next one will consider it.
      record->nextWindow = false;
      continue;
    }
    const uint32_t start = record->blockStart;
    const uint32_t length = record->blockLength;
    if (((start - border) & kWindowMask) >= size) continue;
    if (border != start) {
      sink.WriteWindowRange(border, start);
      border = start;
      size = (windowPosition - border) & kWindowMask;
    }
    if (length > size) {
      // The block is not complete yet, so it stays pending and flushing resumes at its start next
      // time. Later records lose their deferral here because the loop won't reach them.
      for (size_t j = i; j < count; j++)
        if (pending[j]) pending[j]->nextWindow = false;
      flushedPosition = border;
      return;
    }
    const uint32_t end = (start + length) & kWindowMask;
    // An end of 0 means the block stops exactly at the window's edge and is still contiguous. A
    // 30-byte block starting 10 bytes before the edge is copied as 10 bytes, then 20 from the
    // window's start.
    if (start < end || end == 0) {
      machine.SetMemory(0, window + start, length);
    } else {
      uint32_t firstPart = kWindowSize - start;
      machine.SetMemory(0, window + start, firstPart);
      machine.SetMemory(firstPart, window, end);
    }
    RunFilter(*record, sink.WrittenSize());
    // Copied out first, since DeletePending destroys the record.
    uint8_t* output = record->output;
    uint32_t outputSize = record->outputSize;
    DeletePending(i);

    while (i + 1 < count) {
      FilterRecord* next = pending[i + 1];
      // A following filter joins the chain only if it has the same start and its length equals the
      // previous output: after 100 bytes become 120, it must ask for 120. Nothing is written
      // between them, so both see the same written size.
      if (next == nullptr || next->blockStart != start || next->blockLength != outputSize || next->nextWindow)
        break;
      machine.SetMemory(0, output, outputSize);
      RunFilter(*next, sink.WrittenSize());
      output = next->output;
      outputSize = next->outputSize;
      DeletePending(i + 1);
      i++;
    }

    sink.WriteFilterOutput(output, outputSize);
    // Advances by the block's length in the window, whatever size the filters produced.
    border = end;
    size = (windowPosition - border) & kWindowMask;
  }
  sink.WriteWindowRange(border, windowPosition);
  flushedPosition = windowPosition;
}
