// Entry points and routine table: the small entry points, the exported
// constant data and the process-heap FilterGlobals record.
//
// Inputs: the host's calls in its fixed calling order. Outputs: the routine
// table, the sizes and ids of VwGetInfo, the SaveArea copies. State kept:
// FilterGlobals (written only by VwLocalUp and VwLocalDown) and the
// callback table and user values of each instance.
#pragma once

#include <cstdint>

#include "core/filter_instance.h"
#include "host/host_callbacks.h"

namespace rasterin {

// Created by VwLocalUp on the process heap, released by VwLocalDown. The work
// block is reserved for the host's bookkeeping: the filter never touches it.
struct FilterGlobals {
  uint64_t hostValue;      // handed back by VwLocalDown
  void* workBlock;         // zero-filled, workBlockBytes long
  uint32_t workBlockBytes; // global option 112 x 1024, 2048 without the option
  uint32_t reserved;
};

// Work block size when global option 112 is not available.
constexpr uint32_t kDefaultWorkBlockBytes = 2048;

// Status an entry point returns when the host's bail-out routine came back
// instead of unwinding (the code it was called with).
inline int32_t BailOutStatus(const FilterInstance* inst) { return inst->state.bailOutCode; }

// Runs an entry point's work with the bail-out guard armed in this frame,
// which stays live while `body` runs: a host bail-out routine that returns
// instead of unwinding lands here, and the entry point returns the code.
template <typename Body>
int32_t RunGuarded(FilterInstance* inst, Body body) {
  RASTERIN_BAILOUT_GUARD(inst, BailOutStatus(inst));
  const int32_t status = body();
  DisarmBailOut(inst);
  return status;
}

}  // namespace rasterin
