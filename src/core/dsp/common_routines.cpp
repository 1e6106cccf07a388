#include "dsp/common_routines.h"

#include <cstdlib>
#include <cstring>

#include "dsp/simd_routines.h"

namespace kz9 {

namespace {

constexpr void FillTransformTable(std::array<InverseTransformFn, kTransformTableSize>& table,
                                  InverseTransformFn dc, InverseTransformFn ten,
                                  InverseTransformFn full) noexcept {
    for (int maxPos = 0; maxPos < kTransformTableSize; ++maxPos)
        table[static_cast<size_t>(maxPos)] = maxPos <= 1 ? dc : (maxPos <= 10 ? ten : full);
}

constexpr CommonRoutines PlainCommonRoutines() noexcept {
    CommonRoutines r{};
    FillTransformTable(r.decoderTransforms, InverseTransformDC_plain, InverseTransform10_plain,
                       InverseTransformFull_plain);
    FillTransformTable(r.encoderTransforms, InverseTransformDC_plain, InverseTransform10_plain,
                       InverseTransformFull_plain);
    r.buildIntraBlock = BuildIntraBlock_plain;
    r.buildCopyBlock = BuildCopyBlock_plain;
    r.buildAverageBlock = BuildAverageBlock_plain;
    r.buildPredictedBlock = BuildPredictedBlock_plain;
    r.averageBlocks = AverageBlocks_plain;
    r.copyToWords = CopyToWords_plain;
    r.subtract = Subtract_plain;
    r.copyBlock = CopyBlock_plain;
    r.interpolateBytes = InterpolateBytes_plain;
    r.interpolate = Interpolate_plain;
    r.copy12x12 = Copy12x12_plain;
    r.filterReferenceVerticalEdge = FilterReferenceVerticalEdge_plain;
    r.filterReferenceHorizontalEdge = FilterReferenceHorizontalEdge_plain;
    r.clearProcessorState = ClearProcessorState_plain;
    return r;
}

// Written during library start-up only; usable before it (plain forms).
constinit CommonRoutines g_commonRoutines = PlainCommonRoutines();

}  // namespace

void InitCommonRoutinesAt(CommonRoutines& routines, const ProcessorFeatures& features,
                          SimdLevel level) noexcept {
    routines = PlainCommonRoutines();
    if (!features.mmx) return;
    routines.clearProcessorState = platform::EmptyMultimediaState;
    // Both tiers above plain compute the same results, so each is realised with the widest
    // instructions the processor runs; the tier rules only decide whether that happens at all.
#if defined(KZ9_X86)
    if (level < SimdLevel::kSse2) return;
    FillTransformTable(routines.decoderTransforms, InverseTransformDC_sse2, InverseTransform10_sse2,
                       InverseTransformFull_sse2);
    routines.buildIntraBlock = BuildIntraBlock_sse2;
    routines.buildCopyBlock = BuildCopyBlock_sse2;
    routines.buildAverageBlock = BuildAverageBlock_sse2;
    routines.buildPredictedBlock = BuildPredictedBlock_sse2;
    routines.averageBlocks = AverageBlocks_sse2;
    routines.copyToWords = CopyToWords_sse2;
    routines.subtract = Subtract_sse2;
    routines.copyBlock = CopyBlock_sse2;
    routines.interpolateBytes = InterpolateBytes_sse2;
    routines.interpolate = Interpolate_sse2;
    routines.filterReferenceVerticalEdge = FilterReferenceVerticalEdge_sse2;
    routines.filterReferenceHorizontalEdge = FilterReferenceHorizontalEdge_sse2;
    if (level >= SimdLevel::kSsse3) {
        routines.interpolateBytes = InterpolateBytes_ssse3;
        routines.interpolate = Interpolate_ssse3;
    }
    if (level >= SimdLevel::kSse41)
        FillTransformTable(routines.decoderTransforms, InverseTransformDC_sse2,
                           InverseTransform10_sse41, InverseTransformFull_sse41);
    if (level >= SimdLevel::kAvx2) {
        FillTransformTable(routines.decoderTransforms, InverseTransformDC_avx2,
                           InverseTransform10_avx2, InverseTransformFull_avx2);
        routines.interpolate = Interpolate_avx2;
    }
    // Every tier keeps the zigzag coefficient order, so the encoder's reconstruction can use
    // the same transforms.
    routines.encoderTransforms = routines.decoderTransforms;
#else
    (void)level;
#endif
}

SimdLevel ResolveSimdLevel(const platform::InstructionSets& sets, const char* wanted) noexcept {
    SimdLevel level = SimdLevel::kPlain;
    if (sets.sse2) level = SimdLevel::kSse2;
    if (sets.sse2 && sets.ssse3) level = SimdLevel::kSsse3;
    if (sets.sse2 && sets.ssse3 && sets.sse41) level = SimdLevel::kSse41;
    if (sets.sse2 && sets.ssse3 && sets.sse41 && sets.avx2) level = SimdLevel::kAvx2;
#if defined(_WIN32)
    // The Windows compilers do not realign the stack for spilled 256-bit registers.
    if (level > SimdLevel::kSse41) level = SimdLevel::kSse41;
#endif
    if (wanted == nullptr) return level;
    struct Name {
        const char* text;
        SimdLevel level;
    };
    static constexpr Name kNames[] = {{"plain", SimdLevel::kPlain},
                                      {"sse2", SimdLevel::kSse2},
                                      {"ssse3", SimdLevel::kSsse3},
                                      {"sse41", SimdLevel::kSse41},
                                      {"avx2", SimdLevel::kAvx2}};
    // A request can only lower the level: a wider one would run instructions the processor
    // does not have.
    for (const Name& name : kNames)
        if (std::strcmp(wanted, name.text) == 0) return name.level < level ? name.level : level;
    return level;
}

SimdLevel GetSimdLevel() noexcept {
    static const SimdLevel level =
        ResolveSimdLevel(platform::DetectInstructionSets(), std::getenv("KZ9_SIMD"));
    return level;
}

void InitCommonRoutines(CommonRoutines& routines, const ProcessorFeatures& features) noexcept {
    InitCommonRoutinesAt(routines, features, GetSimdLevel());
}

const CommonRoutines& GetCommonRoutines() noexcept {
    return g_commonRoutines;
}

void InstallCommonRoutines(const ProcessorFeatures& features) noexcept {
    InitCommonRoutines(g_commonRoutines, features);
}

}  // namespace kz9
