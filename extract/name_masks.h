// Lists of names (the masks that select entries, the archives to process) and the matching of
// archived names against masks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/heap.h"

struct ExtractOptions;
struct FileHeader;

// Narrow strings with optional wide twins, stored back to back with their terminators and
// handed out in the order they were added.
class NameMaskList {
 public:
  NameMaskList();
  NameMaskList(const NameMaskList&) = delete;
  NameMaskList& operator=(const NameMaskList&) = delete;

  // Appends an item (a null narrow name is taken as empty); an empty wide name is no twin.
  // Returns the item's offset among the narrow strings.
  int Add(const char* narrow, const char16_t* wide = nullptr);
  void Rewind();
  // The next item and its wide twin (null when it has none); false past the last item.
  bool Next(const char** narrow, const char16_t** wide);
  // Next, copied into buffers of size elements (terminated, cut at size - 1); the wide buffer
  // receives an empty string when the item has no twin.
  bool NextName(char* narrow, char16_t* wide, int size);
  void Clear();
  int Count() const { return count_; }

 private:
  GrowBlock<char> narrow_;
  size_t narrowRead_;
  GrowBlock<char16_t> wide_;
  size_t wideRead_;
  GrowBlock<int> twinOffsets_;
  size_t twinIndex_;
  int count_;
};

// The 1-based position of the first file mask of the options that selects the entry, or 0.
// exact, unless null, tells whether that mask equals the entry's name (ignoring case); only
// then is that comparison made.
int MatchEntry(ExtractOptions& options, const FileHeader& header, bool* exact);
// How a mask relates to a path: the path is the folder the mask names or lies in it, or its
// name part matches the mask's name part within the mask's folder. Entries whose name part
// starts with "__zef_" never match.
bool MatchName(const char* mask, const char* name, bool caseSensitive);
// "*" and "?" matching of one name, with the dot rules of the system's own masks ("*." is a
// name without extension, "abc.*" and "abc." match "abc").
bool MatchWildcard(const char* mask, const char* name, bool caseSensitive);
