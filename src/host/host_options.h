// Host options as the filter reads them.
#pragma once

#include <cstdint>

namespace rasterin {

// Global 32-bit option; true and *value set only when the host answered 0.
bool GetGlobalOption32(uint32_t id, uint32_t* value);
// Per-open option into a preset value (the result is ignored by design: the
// value keeps its preset when the host does not write it). `size` in bytes.
void GetOpenOption(uint64_t optionSet, uint32_t id, void* value, uint32_t size);
uint64_t GetGlobalOptionSet();

}  // namespace rasterin
