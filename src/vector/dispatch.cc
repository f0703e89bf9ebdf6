// One detection of the processor's vector units, and the kernel table of
// each level built once.
#include "vector/kernel_level.h"

#include <array>

#include "vector/internal/kernel_table.h"

namespace brindlow::vector {
namespace {

KernelLevel DetectKernelLevel() {
#if defined(__x86_64__)
  __builtin_cpu_init();  // a first use may come before the library's own constructor
  if (__builtin_cpu_supports("avx512f")) return KernelLevel::kAvx512;
  if (__builtin_cpu_supports("avx2")) return KernelLevel::kAvx2;
  if (__builtin_cpu_supports("avx")) return KernelLevel::kAvx;
#endif
  return KernelLevel::kScalar;
}

internal::KernelTable BuildTable(KernelLevel level) {
#if defined(__x86_64__)
  switch (level) {
    case KernelLevel::kAvx512:
      return internal::Avx512Kernels();
    case KernelLevel::kAvx2:
      return internal::Avx2Kernels();
    case KernelLevel::kAvx:
      return internal::AvxKernels();
    case KernelLevel::kScalar:
      break;
  }
#endif
  return internal::ScalarKernels();
}

}  // namespace

KernelLevel BestKernelLevel() {
  static const KernelLevel kBest = DetectKernelLevel();
  return kBest;
}

namespace internal {

const KernelTable& KernelsAt(KernelLevel level) {
  static const std::array<KernelTable, 4> kTables = {
      BuildTable(KernelLevel::kScalar), BuildTable(KernelLevel::kAvx), BuildTable(KernelLevel::kAvx2),
      BuildTable(KernelLevel::kAvx512)};
  return kTables[static_cast<size_t>(level)];
}

}  // namespace internal
}  // namespace brindlow::vector
