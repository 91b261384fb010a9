#include "platform/heap.h"

namespace {

uint32_t allocationsBeforeRefusal = 0;
uint32_t refusals = 0;

}  // namespace

void RefuseAllocationForTests(uint32_t nth) {
  allocationsBeforeRefusal = nth;
  refusals = 0;
}

uint32_t AllocationsRefused() { return refusals; }

bool RefuseThisAllocation() {
  if (allocationsBeforeRefusal == 0 || --allocationsBeforeRefusal != 0) return false;
  refusals++;
  return true;
}
