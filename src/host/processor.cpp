// CPUID and XCR0 read once; the answer kept for the process.
#include "host/processor.h"

#include <atomic>
#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace rasterin {
namespace {

// AVX2 needs the instructions (CPUID 7, EBX bit 5) and an operating system
// that saves the YMM registers (OSXSAVE, and XCR0 bits 1 and 2).
bool AskProcessorForAvx2() {
#if defined(__x86_64__)
  uint32_t a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool osxsave = (c & (1u << 27)) != 0;
  const bool avx = (c & (1u << 28)) != 0;
  if (!osxsave || !avx) return false;
  uint32_t xcr0Low = 0, xcr0High = 0;
  __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  if ((xcr0Low & 6u) != 6u) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & (1u << 5)) != 0;
#else
  return false;
#endif
}

// -1 not asked yet, else 0 or 1.
std::atomic<int32_t> gAvx2{-1};

}  // namespace

bool ProcessorRunsAvx2() {
  int32_t avx2 = gAvx2.load(std::memory_order_relaxed);
  if (avx2 < 0) {
    avx2 = AskProcessorForAvx2() ? 1 : 0;
    gAvx2.store(avx2, std::memory_order_relaxed);
  }
  return avx2 != 0;
}

}  // namespace rasterin
