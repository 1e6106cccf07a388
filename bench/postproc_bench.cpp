// Every slot of the post-processing family: the plain form against each faster form this
// processor runs, on the same picture-like inputs (a 640 x 480 picture of smooth blocks with
// ripples and hard edges, as decoded pictures look).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dsp/common_routines.h"
#include "postproc/post_routines.h"
#include "postproc/post_simd.h"
#include "postproc/post_tables.h"
#include "sys/cpu.h"

namespace kz9 {
namespace {

// Registration runs during static initialisation: RegisterAll gives RegisterSlot a plain form, a
// list of tiered variants and one body per slot, and Google Benchmark later runs the resulting
// lambdas. Each lambda fetches the one shared Inputs object and calls the body with its own form,
// so the forms of a slot differ only in the function pointer. Bodies read the picture plane or
// work inside the work plane, and work is carried over from one benchmark to the next.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
// A margin on all four sides, so that reads or writes up to 48 samples or lines outside the
// picture stay inside the allocation. The stride becomes 640 + 96 = 736 bytes.
constexpr int kBorder = 48;
constexpr int kStride = kWidth + 2 * kBorder;
// Indexes the bounding limits, the edge thresholds and both deringing tables, so it must be a
// valid index in all of them.
constexpr int kQuantizer = 40;

struct Inputs {
    std::vector<uint8_t> picture = std::vector<uint8_t>(kStride * (kHeight + 2 * kBorder));
    std::vector<uint8_t> work = std::vector<uint8_t>(kStride * (kHeight + 2 * kBorder));
    // Entry 256 is the centre: users get data() + 256 and may index from -256 to 255.
    std::array<int32_t, 512> bounding{};
    // 80 entries for each block row: DeblockRow passes the first 80 as the previous row and the
    // next 80 as the current one, which leaves the last 80 for a second row.
    std::array<int32_t, 3 * kWidth / 8> activity{};  // three block rows, for the pair kernel
    std::array<int32_t, 3 * kWidth / 8> quantizers{};
    std::vector<int8_t> noise = std::vector<int8_t>(2048);
    const uint8_t* origin() const { return picture.data() + kBorder * kStride + kBorder; }
    uint8_t* out() { return work.data() + kBorder * kStride + kBorder; }

    Inputs() {
        std::mt19937 rng(3);
        for (int y = 0; y < kHeight + 2 * kBorder; ++y) {
            for (int x = 0; x < kStride; ++x) {
                // Blocks 5 samples wide and 7 lines high take the values 20, 90 or 160, which
                // gives edges with steps of 70 or 140. For example x = 10, y = 7 gives (2 + 1) % 3
                // = 0, so 20. The ripple adds at most 12, so the sum peaks at 172 and cannot wrap
                // in a byte.
                const int base = ((x / 5 + y / 7) % 3) * 70 + 20;
                picture[static_cast<size_t>(y * kStride + x)] =
                    static_cast<uint8_t>(base + static_cast<int>(rng() % 13));
            }
        }
        // The copy includes the border, so bodies that filter in place start from picture content
        // and not from zeros.
        work = picture;
        BuildBoundingFunction_plain(bounding.data() + 256, kBoundingLimits[kQuantizer]);
        for (auto& q : quantizers) q = static_cast<int32_t>(20 + rng() % 30);
        // The cast to int comes before the subtraction to keep it signed: a remainder of 0 gives
        // -3 and 6 gives 3.
        for (auto& n : noise) n = static_cast<int8_t>(static_cast<int>(rng() % 7) - 3);
    }
};

// Built on the first call, which comes from a running benchmark and not from registration. Every
// caller gets the same mutable object, so changes made by one body remain for the next.
Inputs& SharedInputs() {
    static Inputs inputs;
    return inputs;
}

// Pairs the suffix shown in the benchmark name with the lowest instruction level that a variant
// needs.
struct Tier {
    const char* name;
    SimdLevel level;
};

SimdLevel MachineLevel() {
    return ResolveSimdLevel(platform::DetectInstructionSets(), nullptr);
}

// Naming Fn at the call gives the plain form and the variants one common pointer type, which the
// body takes as its first parameter. An empty variant list registers the plain form alone.
template <typename Fn, typename Body>
void RegisterSlot(const std::string& slot, Fn plain,
                  std::initializer_list<std::pair<Tier, Fn>> variants, Body body) {
    // The captures are copies because the lambda runs long after this function has returned.
    benchmark::RegisterBenchmark((slot + "/plain").c_str(), [plain, body](benchmark::State& state) {
        Inputs& in = SharedInputs();
        for (auto _ : state) {
            body(plain, in);
            // Makes the compiler treat the written memory as observed, so the stores of the body
            // cannot be dropped as unused.
            benchmark::ClobberMemory();
        }
    });
    for (const auto& [tier, fn] : variants) {
        // Relies on the levels being ordered from lesser to greater. A variant above the machine's
        // level is never registered, so its instructions are never executed here.
        if (tier.level > MachineLevel()) continue;
        // The init capture is needed because a structured binding cannot be captured directly
        // before C++20. It also copies the pointer out of the initializer list, which does not
        // outlive the registration call.
        benchmark::RegisterBenchmark((slot + "/" + tier.name).c_str(),
                                     [f = fn, body](benchmark::State& state) {
                                         Inputs& in = SharedInputs();
                                         for (auto _ : state) {
                                             body(f, in);
                                             benchmark::ClobberMemory();
                                         }
                                     });
    }
}

#if defined(KZ9_X86)
constexpr Tier kSse2{"sse2", SimdLevel::kSse2};
constexpr Tier kSsse3{"ssse3", SimdLevel::kSsse3};
constexpr Tier kAvx2{"avx2", SimdLevel::kAvx2};
// Variadic because the preprocessor splits the arguments at commas inside braces; __VA_ARGS__
// joins them again, so two tiers become one list of two pairs.
#define KZ9_TIERS(...) \
    { __VA_ARGS__ }
#else
// Discards its arguments, so the tier constants and the SIMD function names need not exist on
// other processors.
#define KZ9_TIERS(...) \
    {}
#endif

// One block row of the luma plane per iteration (80 blocks: 640 horizontal edge columns and
// 79 vertical edges of 8 lines).
void DeblockRow(DeblockRowRoutine kernel, Inputs& in) {
    in.activity.fill(0);  // keeps the sums from growing without bound
    DeblockRowArgs a;
    // Starts one block row down, so that a full block row of real picture lies above the one being
    // filtered.
    a.source = in.origin() + 8 * kStride;
    a.destination = in.out() + 8 * kStride;
    a.stride = kStride;
    a.blocks = kWidth / 8;
    a.threshold = kEdgeThresholds[kQuantizer];
    a.bounding = in.bounding.data() + 256;
    a.activityPrevious = in.activity.data();
    a.activityRow = in.activity.data() + kWidth / 8;
    a.quantizersPrevious = in.quantizers.data();
    // Follows the layout of the activity array, so both advance by 80 entries per block row.
    a.quantizersRow = in.quantizers.data() + kWidth / 8;
    a.thresholds = kEdgeThresholds.data();
    kernel(a);
}

void RegisterAll() {
    RegisterSlot<BoundingBuilderRoutine>(
        "BuildBoundingFunction", BuildBoundingFunction_plain,
        KZ9_TIERS({kSse2, BuildBoundingFunction_sse2}),
        [](BoundingBuilderRoutine f, Inputs& in) { f(in.bounding.data() + 256, 10); });
    RegisterSlot<DeblockRowRoutine>("DeblockRowV0", DeblockRowV0_plain,
                                    KZ9_TIERS({kSse2, DeblockRowV0_sse2}), DeblockRow);
    RegisterSlot<DeblockRowRoutine>("DeblockRowV2", DeblockRowV2_plain,
                                    KZ9_TIERS({kSse2, DeblockRowV2_sse2}), DeblockRow);
    RegisterSlot<DeblockRowRoutine>(
        "DeblockRowV5", DeblockRowV5_plain,
        KZ9_TIERS({kSse2, DeblockRowV5_sse2}, {kAvx2, DeblockRowV5_avx2}), DeblockRow);
    // Two block rows per iteration.
    RegisterSlot<DeblockRowRoutine>("DeblockRowPairV5", DeblockRowPairV5_plain,
                                    KZ9_TIERS({kAvx2, DeblockRowPairV5_avx2}), DeblockRow);
    // The vertical edges of one block row per iteration.
    RegisterSlot<DeblockRowRoutine>("DeblockLastRowV5", DeblockLastRowV5_plain,
                                    KZ9_TIERS({kSse2, DeblockLastRowV5_sse2}), DeblockRow);
    // One 8 x 8 block per iteration; the block is restored so every pass sees the same input.
    const auto dering = [](DeringRoutine f, Inputs& in) {
        uint8_t* block = in.out() + 64 * kStride + 64;
        f(block, kStride, kDeringThresholdsV5[kQuantizer], kDeringSharpening[kQuantizer]);
        for (int line = 0; line < 8; ++line)
            std::memcpy(block + line * kStride, in.origin() + (64 + line) * kStride + 64, 8);
    };
    RegisterSlot<DeringRoutine>(
        "DeringStrong", DeringStrong8x8_plain,
        KZ9_TIERS({kSse2, DeringStrong8x8_sse2}, {kAvx2, DeringStrong8x8_avx2}), dering);
    RegisterSlot<DeringRoutine>("DeringWeak", DeringWeak8x8_plain,
                                KZ9_TIERS({kSse2, DeringWeak8x8_sse2}, {kAvx2, DeringWeak8x8_avx2}),
                                dering);
    // Two blocks per iteration, the second one block row down and two blocks back.
    const auto deringPair = [](DeringPairRoutine f, Inputs& in) {
        uint8_t* first = in.out() + 64 * kStride + 64;
        uint8_t* second = in.out() + 72 * kStride + 48;
        f(first, second, kStride, kDeringThresholdsV5[kQuantizer], kDeringSharpening[kQuantizer]);
        for (int line = 0; line < 8; ++line) {
            std::memcpy(first + line * kStride, in.origin() + (64 + line) * kStride + 64, 8);
            std::memcpy(second + line * kStride, in.origin() + (72 + line) * kStride + 48, 8);
        }
    };
    RegisterSlot<DeringPairRoutine>("DeringStrongPair", DeringStrongPair8x8_plain,
                                    KZ9_TIERS({kAvx2, DeringStrongPair8x8_avx2}), deringPair);
    RegisterSlot<DeringPairRoutine>("DeringWeakPair", DeringWeakPair8x8_plain,
                                    KZ9_TIERS({kAvx2, DeringWeakPair8x8_avx2}), deringPair);
    // One row of 80 block edges per iteration, as the light deblocking pass calls them.
    const auto lightEdges = [](LightEdgeRoutine f, Inputs& in) {
        uint8_t* row = in.out() + 64 * kStride;
        // Starts at 1 because column 0 is the picture's left side, with no block before it; the
        // last offset is 8 * 79 = 632.
        for (int k = 1; k < kWidth / 8; ++k) f(row + 8 * k, kStride, in.bounding.data() + 256);
    };
    RegisterSlot<LightEdgeRoutine>("LightDeblockVertical", LightDeblockVertical8_plain,
                                   KZ9_TIERS({kSse2, LightDeblockVertical8_sse2}), lightEdges);
    RegisterSlot<LightEdgeRoutine>("LightDeblockHorizontal", LightDeblockHorizontal8_plain,
                                   KZ9_TIERS({kSse2, LightDeblockHorizontal8_sse2}), lightEdges);
    // Whole luma planes.
    RegisterSlot<DeinterlaceRoutine>(
        "Deinterlace", Deinterlace_plain,
        KZ9_TIERS({kSse2, Deinterlace_sse2}, {kAvx2, Deinterlace_avx2}),
        [](DeinterlaceRoutine f, Inputs& in) {
            // Source and destination are separate planes, so the input stays the same in every
            // iteration.
            f(in.origin(), in.out(), kWidth, kHeight, kStride);
        });
    RegisterSlot<ClampRoutine>("ClampLuma", ClampLuma_plain,
                               KZ9_TIERS({kSse2, ClampLuma_sse2}, {kAvx2, ClampLuma_avx2}),
                               [](ClampRoutine f, Inputs& in) {
                                   f(in.origin(), in.out(), kWidth, kHeight, kStride, 16, 20);
                               });
    RegisterSlot<NoiseLineRoutine>(
        "AddNoiseLine", AddNoiseLine_plain,
        KZ9_TIERS({kSse2, AddNoiseLine_sse2}, {kAvx2, AddNoiseLine_avx2}),
        [](NoiseLineRoutine f, Inputs& in) {
            // Each line starts one noise value further on, so neighbouring lines do not get the
            // same pattern. The last start, 15, plus 640 samples stays far below the 2048 values
            // held.
            for (int y = 0; y < 16; ++y)
                f(in.out() + y * kStride, in.noise.data() + y, kWidth, 3, 252);
        });
    // Lines of a 640-pixel display picture.
    RegisterSlot<UpscaleRowRoutine>(
        "UpscaleRow2", UpscaleRow2_plain, KZ9_TIERS({kSse2, UpscaleRow2_sse2}),
        [](UpscaleRowRoutine f, Inputs& in) { f(in.origin(), in.out(), kWidth / 2); });
    // Three samples become five, so 640 * 3 / 5 = 384 source samples fill a line of 640.
    RegisterSlot<UpscaleRowRoutine>(
        "UpscaleRow3to5", UpscaleRow3to5_plain, KZ9_TIERS({kSsse3, UpscaleRow3to5_ssse3}),
        [](UpscaleRowRoutine f, Inputs& in) { f(in.origin(), in.out(), kWidth * 3 / 5); });
    // Here 640 * 4 / 5 = 512 source samples fill the line.
    RegisterSlot<UpscaleRowRoutine>(
        "UpscaleRow4to5", UpscaleRow4to5_plain, KZ9_TIERS({kSsse3, UpscaleRow4to5_ssse3}),
        [](UpscaleRowRoutine f, Inputs& in) { f(in.origin(), in.out(), kWidth * 4 / 5); });
    // These routines get a single plane pointer, so they read and write within the work plane.
    const auto lines = [](UpscaleGroupRoutine f, Inputs& in) { f(in.out(), kStride, kWidth); };
    RegisterSlot<UpscaleGroupRoutine>(
        "UpscaleLines2", UpscaleLines2_plain,
        KZ9_TIERS({kSse2, UpscaleLines2_sse2}, {kAvx2, UpscaleLines2_avx2}), lines);
    RegisterSlot<UpscaleGroupRoutine>("UpscaleLines2Last", UpscaleLines2Last_plain, {}, lines);
    RegisterSlot<UpscaleGroupRoutine>(
        "UpscaleLines3to5", UpscaleLines3to5_plain,
        KZ9_TIERS({kSse2, UpscaleLines3to5_sse2}, {kAvx2, UpscaleLines3to5_avx2}), lines);
    RegisterSlot<UpscaleGroupRoutine>(
        "UpscaleLines3to5Last", UpscaleLines3to5Last_plain,
        KZ9_TIERS({kSse2, UpscaleLines3to5Last_sse2}, {kAvx2, UpscaleLines3to5Last_avx2}), lines);
    RegisterSlot<UpscaleGroupRoutine>(
        "UpscaleLines4to5", UpscaleLines4to5_plain,
        KZ9_TIERS({kSse2, UpscaleLines4to5_sse2}, {kAvx2, UpscaleLines4to5_avx2}), lines);
    RegisterSlot<UpscaleGroupRoutine>(
        "UpscaleLines4to5Last", UpscaleLines4to5Last_plain,
        KZ9_TIERS({kSse2, UpscaleLines4to5Last_sse2}, {kAvx2, UpscaleLines4to5Last_avx2}), lines);
}

// The comma expression runs the void function and then yields 0 for the constant, which gets the
// registration done before main starts.
const int kRegistered = (RegisterAll(), 0);

}  // namespace
}  // namespace kz9
