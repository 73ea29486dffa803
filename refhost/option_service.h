// Reference host option service: global options, the global option set and
// per-open option sets (the fourth host handle of OpenInfo).
//
// A request writes exactly the size the caller announces: the value's
// little-endian bytes, then zeros (so size 2 gives the low 16 bits and size
// 16 writes 16 bytes). A missing option answers -1 and writes nothing.
#pragma once

#include <cstdint>

namespace refhost {

void OptionsReset();  // removes every option and option set
void SetGlobalOption(uint32_t id, uint32_t value);
void ClearGlobalOption(uint32_t id);
// Option set handles are non-zero. The global option set (UTGetGlobalOptionSet)
// is created on first use.
uint64_t CreateOptionSet();
void SetOption(uint64_t set, uint32_t id, uint32_t value);  // unknown set: ignored
void ClearOption(uint64_t set, uint32_t id);
uint64_t GlobalOptionSet();
// Size the caller announced in its last UTGetGlobalOption request for `id`
// (whether or not the option was set); 0 when none was made since the reset.
uint32_t LastGlobalOptionRequestSize(uint32_t id);

}  // namespace refhost
