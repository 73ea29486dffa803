// Reference host option service: global options, the global option set and
// per-open option sets (the fourth host handle of OpenInfo).
#pragma once

#include <cstdint>

namespace refhost {

void OptionsReset();  // removes every option and option set
void SetGlobalOption(uint32_t id, uint32_t value);
void ClearGlobalOption(uint32_t id);
// Option set handles are non-zero. The global option set (UTGetGlobalOptionSet)
// is created on first use.
uint64_t CreateOptionSet();
void SetOption(uint64_t set, uint32_t id, uint32_t value);
uint64_t GlobalOptionSet();

}  // namespace refhost
