// The processor's vector units, detected once for every distance kernel.
//
// Each kernel exists at several instruction-set levels; every level gives
// bit-identical results (only the speed differs), and the best level the
// processor offers is chosen once, for all kernels together.
#pragma once

namespace brindlow::vector {

enum class KernelLevel { kScalar, kAvx, kAvx2, kAvx512 };

// The best level this processor offers.
KernelLevel BestKernelLevel();

}  // namespace brindlow::vector
