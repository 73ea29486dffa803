#include "host/host_options.h"

#include <cstring>

#include "rasterin/host_services.h"

namespace rasterin {

bool GetGlobalOption32(uint32_t id, uint32_t* value) {
  // A 16-byte buffer, whatever the option: a host that honours a larger
  // preset size (option 112 is asked with 16) writes inside it.
  uint8_t buffer[16] = {};
  uint32_t size = 4;
  if (id == 112) size = 16;
  if (UTGetGlobalOption(id, buffer, &size) != 0) return false;
  std::memcpy(value, buffer, 4);
  return true;
}

void GetOpenOption(uint64_t optionSet, uint32_t id, void* value, uint32_t size) {
  uint8_t buffer[16] = {};
  if (size > sizeof buffer) size = sizeof buffer;
  std::memcpy(buffer, value, size);
  uint32_t inOut = size;
  (void)UTGetOption(optionSet, id, buffer, &inOut);
  std::memcpy(value, buffer, size);
}

uint64_t GetGlobalOptionSet() { return UTGetGlobalOptionSet(); }

}  // namespace rasterin
