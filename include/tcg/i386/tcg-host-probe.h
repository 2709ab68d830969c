// The start-up probe of the host CPU's optional instructions.
//
// tcg_host_init (declared in "tcg/tcg.h") sets the host_has_* flags from the
// probe, restricted by a mask that tests use to exercise the fallback
// instruction sequences on a host that has every feature.
#pragma once

#include "util/osdep.h"

#include "host/cpuid.h"

// Feature bits.
inline constexpr uint32_t TCG_HOST_BMI1 = 1u << 0;
inline constexpr uint32_t TCG_HOST_BMI2 = 1u << 1;
inline constexpr uint32_t TCG_HOST_LZCNT = 1u << 2;
inline constexpr uint32_t TCG_HOST_POPCNT = 1u << 3;
inline constexpr uint32_t TCG_HOST_MOVBE = 1u << 4;
inline constexpr uint32_t TCG_HOST_AVX1 = 1u << 5;
inline constexpr uint32_t TCG_HOST_AVX2 = 1u << 6;
inline constexpr uint32_t TCG_HOST_ALL = (1u << 7) - 1;

// The processor's answers, as functions so that the probe can be run on a
// made-up CPU.  xgetbv is called only when leaf 1 reports OSXSAVE.
struct TCGHostCpuidOps {
    CpuidRegs (*cpuid)(uint32_t leaf, uint32_t subleaf);
    uint64_t (*xgetbv)(uint32_t xcr);
};

// TCG_HOST_* bits of the CPU that ops describes.
uint32_t tcg_host_probe_features(const TCGHostCpuidOps *ops);

// The features of this host, before the mask; probed at the first call
// when tcg_host_init has not run yet.
uint32_t tcg_host_probed_features();

// Sets the host_has_* flags as tcg_host_init would, unless it or an
// earlier call already did: for a query that may come before the first
// translation.  Start-up only, like tcg_host_init.
void tcg_host_ensure_features();

// The features tcg_host_init sets are those probed AND mask.  Tests only:
// takes effect at once when the probe already ran; the op constraints that
// depend on features must then be parsed again (tcg_parse_op_constraints).
void tcg_host_features_mask_for_testing(uint32_t mask);
