#pragma once
// What the detector's per-bin and per-sample loops share. They run in whole blocks of
// DetectorFft::kBinBlock over rows padded to whole blocks, which lets the compiler
// turn each block into vector instructions; each part keeps its loops in its own
// source, beside the data they touch, so that they inline.
//
// NV_VECTOR_LOOP builds a loop twice, for the baseline processor and for AVX2, and the
// loader picks one. AVX2 without FMA does the same operations in the same order on
// wider registers, so both give the same bits (NV_NO_CLONES builds the baseline alone,
// to compare). NV_INLINE marks the helpers of those loops, built into each version.

#include "analysis/DetectorFft.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(NV_NO_CLONES)
#define NV_VECTOR_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define NV_VECTOR_LOOP
#endif
#if defined(__GNUC__)
#define NV_INLINE inline __attribute__((always_inline))
#else
#define NV_INLINE inline
#endif

namespace vector_loops {

constexpr int kBlock = DetectorFft::kBinBlock;

inline int Padded(int bins) { return (bins + kBlock - 1) / kBlock * kBlock; }

}  // namespace vector_loops
