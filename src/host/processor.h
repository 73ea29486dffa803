// The processor the filter runs on, as the kernel choices need it: asked
// once per process (CPUID is slow under virtualisation), then read.
#pragma once

namespace rasterin {

// True when the processor has AVX2 and the operating system saves the YMM
// registers; false off x86-64.
bool ProcessorRunsAvx2();

}  // namespace rasterin
