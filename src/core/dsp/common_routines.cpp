/*
 * Builds the table of pointers through which callers reach the plain or SIMD block routines.
 * InitCommonRoutines fills each slot with its plain form, then overwrites slots in rising order of
 * instruction level, so the last assignment that applies wins and a slot without a faster form
 * stays plain, as copy12x12 does. The inverse transforms are themselves tables indexed by maxPos;
 * on x86 the decoder's is upgraded step by step and copied to the encoder's at the end, so that
 * copy has to stay last.
 */
#include "dsp/common_routines.h"

#include "dsp/simd_routines.h"

namespace kz9 {

namespace {

// Entries 0 and 1 get dc, 2 to 10 get ten and 11 to 64 get full, so a caller picks its transform
// with one lookup and no range tests.
constexpr void FillTransformTable(std::array<InverseTransformFn, kTransformTableSize>& table,
                                  InverseTransformFn dc, InverseTransformFn ten,
                                  InverseTransformFn full) noexcept {
    for (int maxPos = 0; maxPos < kTransformTableSize; ++maxPos)
        table[static_cast<size_t>(maxPos)] = maxPos <= 1 ? dc : (maxPos <= 10 ? ten : full);
}

constexpr CommonRoutines PlainCommonRoutines() noexcept {
    // Value-initialised, so a slot added to the struct but not assigned below would stay a null
    // pointer on the plain tier.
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
    r.copyReferenceWork = CopyReferenceWork_plain;
    r.filterReferenceVerticalEdge = FilterReferenceVerticalEdge_plain;
    r.filterReferenceHorizontalEdge = FilterReferenceHorizontalEdge_plain;
    r.clearProcessorState = ClearProcessorState_plain;
    return r;
}

}  // namespace

void InitCommonRoutines(CommonRoutines& routines, const ProcessorFeatures& features,
                        SimdLevel level) noexcept {
    routines = PlainCommonRoutines();
    // Without mmx the table stays plain, whatever the level says.
    if (!features.mmx) return;
    // Set before the level test, so a processor with mmx but a level below kSse2 also gets it,
    // with plain forms in the other slots.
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
    routines.copyReferenceWork = CopyReferenceWork_sse2;
    routines.filterReferenceVerticalEdge = FilterReferenceVerticalEdge_sse2;
    routines.filterReferenceHorizontalEdge = FilterReferenceHorizontalEdge_sse2;
    if (level >= SimdLevel::kSsse3) {
        routines.interpolateBytes = InterpolateBytes_ssse3;
        routines.interpolate = Interpolate_ssse3;
    }
    // Filling rewrites all 65 entries, so the SSE2 DC form is passed again to keep entries 0 and
    // 1.
    if (level >= SimdLevel::kSse41)
        FillTransformTable(routines.decoderTransforms, InverseTransformDC_sse2,
                           InverseTransform10_sse41, InverseTransformFull_sse41);
    // All three transforms change here, but interpolateBytes has no AVX2 form and keeps the one
    // chosen above.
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

}  // namespace kz9
