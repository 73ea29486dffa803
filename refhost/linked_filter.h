// FilterApi of the filter library the including program links.
#pragma once

#include "rasterin/filter.h"
#include "refhost/driver.h"

namespace refhost {

inline FilterApi LinkedFilterApi() {
  FilterApi api;
  api.getRtns = &VwGetRtns;
  api.setSoRtn = &VwSetSoRtn;
  api.setUser = &VwSetUser;
  api.getInfo = &VwGetInfo;
  VwGetRtns(api.routines, kRoutineTableVersion);
  return api;
}

}  // namespace refhost
