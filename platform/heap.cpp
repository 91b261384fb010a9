// The refusal seam that both heap backends consult first.
#include "platform/heap.h"

namespace {

// Counts down to the request to refuse: RefuseAllocationForTests(3) lets two calls of
// RefuseThisAllocation pass and refuses the third; the count then rests at 0, which refuses
// nothing more unless refuseLater is set.
uint32_t allocationsBeforeRefusal = 0;
bool refuseLater = false;
uint32_t refusals = 0;

}  // namespace

void RefuseAllocationForTests(uint32_t nth, bool andAfter) {
  allocationsBeforeRefusal = nth;
  refuseLater = andAfter;
  refusals = 0;
}

uint32_t AllocationsRefused() { return refusals; }

bool RefuseThisAllocation() {
  if (refuseLater && refusals != 0) {
    refusals++;
    return true;
  }
  if (allocationsBeforeRefusal == 0 || --allocationsBeforeRefusal != 0) return false;
  refusals++;
  return true;
}
