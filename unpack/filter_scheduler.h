// Filter announcements and their scheduling. Programs are kept per slot and parsed once;
// each announcement queues a pending filter over a block of the window, which the window
// flush runs on the filter machine when the whole block has been decoded. Filters announced
// for the same block with matching lengths run as a chain, each on the previous output.
#pragma once

#include <cstdint>

#include "platform/heap.h"
#include "unpack/bit_reader.h"
#include "unpack/format/filter_machine.h"
#include "unpack/format/lz_format.h"

// What the window flush needs of the decoder that owns the window: its two ways of writing
// and the count of bytes written for the file (the filters' file position).
class FlushOutput {
 public:
  // Writes window[start..end) (cyclic) through the cut at the destination size.
  virtual void WriteWindowRange(uint32_t start, uint32_t end) = 0;
  // Passes filter output on whole and counts it.
  virtual void WriteFilterOutput(const uint8_t* data, uint32_t size) = 0;
  virtual uint64_t WrittenSize() const = 0;

 protected:
  ~FlushOutput() = default;
};

// Memory that programs and pending filters may hold, against hostile data. The lists
// themselves grow as valid data needs: a program costs its code (and what it is parsed into),
// a pending filter its record and the data copied into it. Valid data stays far below these:
// a pending filter waits only while its block lies in the window ahead.
constexpr size_t kFilterProgramMemoryLimit = size_t(32) << 20;
constexpr size_t kPendingFilterMemoryLimit = size_t(32) << 20;

class FilterScheduler {
 public:
  FilterScheduler() = default;
  ~FilterScheduler();
  FilterScheduler(const FilterScheduler&) = delete;
  FilterScheduler& operator=(const FilterScheduler&) = delete;

  // The common part of both announcement forms: first byte, then the body bytes. The
  // positions are the decoder's window and flushed positions. False fails the announcement
  // (and ends the file's decoding); a half-built pending filter is then dropped. When a
  // failure comes from the memory limits above, limitReached is set.
  bool AddFilter(uint8_t first, const uint8_t* body, uint32_t length, uint32_t windowPosition,
                 uint32_t flushedPosition);
  // Sets the run-time values (file position = written size) and runs the program.
  void RunFilter(FilterRecord& record, uint64_t writtenSize);
  void ReleaseFilters();
  // The window flush with filters: writes window from flushedPosition up to windowPosition
  // (below the window size), running the pending filters whose blocks are complete, and
  // moves flushedPosition on as far as it wrote.
  void Flush(const uint8_t* window, uint32_t windowPosition, uint32_t& flushedPosition, FlushOutput& sink);

  FilterMachine machine;
  GrowBlock<FilterRecord*> programs;
  GrowBlock<FilterRecord*> pending;
  GrowBlock<uint32_t> oldLengths;
  uint32_t lastSlot = 0;
  // Set when an announcement passed a memory limit; cleared by the caller.
  bool limitReached = false;

 private:
  bool FillPending(FilterRecord* record, FilterRecord* program, bool newSlot, uint8_t first,
                   uint32_t slot, uint32_t windowPosition, uint32_t flushedPosition);
  bool Overrun() const;
  void DeletePending(size_t index);

  size_t programMemory_ = 0;
  size_t pendingMemory_ = 0;

  BitReader body_;
  int32_t bodyLength_ = 0;
  ByteBlock code_;
};
