/*
 * Builds a table of function pointers for block transforms and pixel copies, starting from the
 * plain forms and then overriding slots by processor feature. The process-wide table holds the
 * plain forms from the start. InstallCommonRoutines rewrites it in place and GetCommonRoutines
 * returns a reference to it, so holders of that reference see the change. The rewrite takes no
 * lock and has to finish before other threads use the table.
 */
#include "dsp/common_routines.h"

namespace kz9 {

namespace {

// Indexes 0 and 1 get the dc form, 2 to 10 the ten form, and 11 upwards the full one.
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
    r.clearProcessorState = ClearProcessorState_plain;
    return r;
}

// Written during library start-up only; usable before it (plain forms).
constinit CommonRoutines g_commonRoutines = PlainCommonRoutines();

}  // namespace

// The tiers are nested: without mmx the function returns early, so the table stays plain whatever
// the sse2 flag says.
void InitCommonRoutines(CommonRoutines& routines, const ProcessorFeatures& features) noexcept {
    routines = PlainCommonRoutines();
    if (!features.mmx) return;
    // MMX tier slots go here (their coefficient layout is chosen by SelectCoefficientLayout).
    routines.clearProcessorState = platform::EmptyMultimediaState;
    if (!features.sse2) return;
    // Third-tier slots go here.
}

const CommonRoutines& GetCommonRoutines() noexcept {
    return g_commonRoutines;
}

void InstallCommonRoutines(const ProcessorFeatures& features) noexcept {
    InitCommonRoutines(g_commonRoutines, features);
}

}  // namespace kz9
