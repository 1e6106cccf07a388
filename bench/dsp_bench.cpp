// Every slot of the common block routines: the plain form against each faster form this
// processor runs, on the same inputs.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decoder/dequant.h"
#include "dsp/common_routines.h"
#include "dsp/simd_routines.h"
#include "sys/cpu.h"

namespace kz9 {
namespace {

// Times single block routines on fixed pseudo-random data, so that the forms of one routine can be
// compared like for like. The initializer of g_registered does all the registering before main:
// RegisterSlot drops the forms above this machine's level and passes the rest to Register, which
// wraps each in a timed loop. The inputs are built only when the first benchmark body runs, and
// one Inputs object then serves all of them. Results go back into that same object, so a buffer
// one benchmark writes keeps its contents for the next unless the body refills it.
constexpr int kPitch = 64;

// The large picture takes 1376 * 816 = 1122816 bytes, about 1.1 MB.
constexpr int kLargePitch = 1376;
constexpr int kLargeRows = 816;

// One interpolation drawn in advance, so that no random numbers are generated inside the timed
// loop. The distance is in bytes at kLargePitch and holds for the large picture only.
struct MixedCall {
    int offset;
    int distance;
    int fx, fy;
};

// Sources and results of all the routines. The arrays are aligned to 32 bytes, the width of an
// AVX2 register; the vectors carry no such promise, and their blocks are reached through block()
// and out().
struct Inputs {
    alignas(32) std::array<int16_t, 64> coefficients{};
    alignas(32) std::array<int16_t, 64> wideCoefficients{};
    alignas(32) std::array<int16_t, 64> factors{};
    alignas(32) std::array<int16_t, 64> residual{};
    alignas(32) std::array<int16_t, 64> prediction{};
    alignas(32) std::array<int16_t, 64> words{};
    alignas(32) std::array<uint8_t, 64> bytes{};
    alignas(32) std::array<uint8_t, kReferenceWorkRows * kReferenceWorkPitch> workSource{};
    alignas(32) std::array<uint8_t, kReferenceWorkRows * kReferenceWorkPitch> work{};
    std::vector<uint8_t> picture = std::vector<uint8_t>(kPitch * 24);
    std::vector<uint8_t> destination = std::vector<uint8_t>(kPitch * 24);
    std::vector<uint8_t> large = std::vector<uint8_t>(kLargePitch * kLargeRows);
    std::vector<MixedCall> mixed;
    // Counts on across benchmarks and is never reset, so each form starts in the mixed list where
    // the one before it stopped.
    size_t nextMixed = 0;
    // Starts 4 rows down and 8 columns in, which leaves picture bytes on all sides for filters
    // that read beyond the block.
    const uint8_t* block() const { return picture.data() + 4 * kPitch + 8; }
    // The same position in a separate buffer, so writing a result leaves the source pixels as they
    // were for the next iteration.
    uint8_t* out() { return destination.data() + 4 * kPitch + 8; }

    // The seed is fixed, so each run of the program gets the same data. All the fills draw from
    // one generator in turn: adding, removing or moving a draw changes everything filled after it
    // and makes timings harder to compare with earlier ones.
    Inputs() {
        std::mt19937 rng(3);
        // Coded blocks: magnitudes falling with the zigzag position, as in the streams.
        for (size_t k = 0; k < coefficients.size(); ++k) {
            // The division is between integers: k = 0 gives a bound of 25, k = 1 gives 13, k = 23
            // gives 2, and from k = 24 on it stays at 1, leaving only -1, 0 and 1.
            const int bound = 1 + static_cast<int>(24 / (1 + k));
            std::uniform_int_distribution<int> coefficient(-bound, bound);
            coefficients[k] = static_cast<int16_t>(coefficient(rng));
        }
        // Every coefficient large: products beyond what any stream codes.
        std::uniform_int_distribution<int> wide(-200, 200);
        for (auto& c : wideCoefficients) c = static_cast<int16_t>(wide(rng));
        factors.fill(static_cast<int16_t>(4 * kAcStep[32]));
        factors[0] = static_cast<int16_t>(4 * kDcStep[32]);
        // Added to a prediction of 0 to 255, these residuals give sums from -300 to 555, past both
        // ends of the byte range.
        std::uniform_int_distribution<int> value(-300, 300);
        for (auto& r : residual) r = static_cast<int16_t>(value(rng));
        for (auto& p : prediction) p = static_cast<int16_t>(rng() & 0xFF);
        for (auto& p : picture) p = static_cast<uint8_t>(rng());
        for (auto& p : large) p = static_cast<uint8_t>(rng());
        // Luma fractions (even eighths) and chroma ones, with the signs of real vectors.
        std::uniform_int_distribution<int> row(2, kLargeRows - 12);
        std::uniform_int_distribution<int> column(2, kLargePitch - 12);
        std::uniform_int_distribution<int> fraction(0, 7);
        // Rejected draws do not count, so the list ends with exactly 4096 entries.
        // DeblockedPrediction masks its index with the size minus one, so the count must stay a
        // power of two.
        while (mixed.size() < 4096) {
            const int fx = fraction(rng);
            const int fy = fraction(rng);
            // With both fractions zero there is nothing to interpolate and the distance would be
            // 0.
            if (fx == 0 && fy == 0) continue;
            const int sx = rng() & 1 ? 1 : -1;
            const int sy = rng() & 1 ? kLargePitch : -kLargePitch;
            // An axis with a zero fraction adds nothing to the distance. With fx = 2 and fy = 0 it
            // is 1 or -1; with both set, a step right and up gives 1 - 1376 = -1375.
            mixed.push_back({row(rng) * kLargePitch + column(rng),
                             (fx != 0 ? sx : 0) + (fy != 0 ? sy : 0), fx, fy});
        }
        // Grey with small steps: corrections of every size up to the limit and beyond.
        std::uniform_int_distribution<int> grey(110, 146);
        for (auto& p : workSource) p = static_cast<uint8_t>(grey(rng));
    }
};

// A function-local static is built on the first call, which comes from a running benchmark and not
// from registration.
Inputs& SharedInputs() {
    static Inputs inputs;
    return inputs;
}

// The body is copied into the registered function because it runs long after the registering code
// has returned; anything it captures must be held by value too.
template <typename Body>
void Register(const std::string& name, Body body) {
    benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) {
        // Fetched ahead of the loop, so building the inputs is not timed.
        Inputs& in = SharedInputs();
        for (auto _ : state) {
            body(in);
            // Makes the compiler treat memory as read and changed here, so it can't drop stores
            // whose results nobody uses.
            benchmark::ClobberMemory();
        }
    });
}

// One implementation of a routine: the name shown in the report, the level it needs and the
// function.
template <typename Fn>
struct Form {
    const char* tier;
    SimdLevel level;
    Fn fn;
};

// Callers must spell out Fn, since it can't be deduced from nested braces. The call adapter
// supplies the arguments, so all forms of a slot get the same ones.
template <typename Fn, typename Call>
void RegisterSlot(const std::string& slot, std::initializer_list<Form<Fn>> forms, Call call) {
    const SimdLevel machine = ResolveSimdLevel(platform::DetectInstructionSets(), nullptr);
    for (const Form<Fn>& form : forms) {
        // Relies on the enumerators of SimdLevel rising with capability. A skipped form is absent
        // from the report, not shown as zero.
        if (form.level > machine) continue;
        // Copied out first because the elements of the initializer list are gone once the
        // registering statement ends.
        const Fn fn = form.fn;
        Register(slot + "/" + form.tier, [fn, call](Inputs& in) { call(fn, in); });
    }
}

#if defined(KZ9_X86)
// The plain form comes first, followed by the forms listed in the call.
#define KZ9_FORMS(name, ...) \
    { {"plain", SimdLevel::kPlain, name##_plain}, __VA_ARGS__ }
// The tier serves as both report name and function suffix: KZ9_FORM(Subtract, sse2, kSse2) becomes
// {"sse2", SimdLevel::kSse2, Subtract_sse2}.
#define KZ9_FORM(name, tier, level) \
    { #tier, SimdLevel::level, name##_##tier }
#else
// Leaves out the variable arguments, so elsewhere than on x86 the names of the faster functions
// never reach the compiler.
#define KZ9_FORMS(name, ...)                         \
    {                                                \
        { "plain", SimdLevel::kPlain, name##_plain } \
    }
// Needed only so that the name is defined; KZ9_FORMS discards its uses unexpanded.
#define KZ9_FORM(name, tier, level) 0
#endif

const bool g_registered = [] {
    const auto transform = [](InverseTransformFn fn, Inputs& in) {
        fn(in.coefficients.data(), in.factors.data(), in.residual.data());
    };
    RegisterSlot<InverseTransformFn>(
        "InverseTransformDC",
        KZ9_FORMS(InverseTransformDC, KZ9_FORM(InverseTransformDC, sse2, kSse2),
                  KZ9_FORM(InverseTransformDC, avx2, kAvx2)),
        transform);
    for (const bool wide : {false, true}) {
        const std::string suffix = wide ? "/wide" : "";
        const auto coded = [wide](InverseTransformFn fn, Inputs& in) {
            // Both arms are lvalues of one type, so the choice yields a reference to the array and
            // copies nothing inside the timed loop.
            fn((wide ? in.wideCoefficients : in.coefficients).data(), in.factors.data(),
               in.residual.data());
        };
        RegisterSlot<InverseTransformFn>(
            "InverseTransform10" + suffix,
            KZ9_FORMS(InverseTransform10, KZ9_FORM(InverseTransform10, sse2, kSse2),
                      KZ9_FORM(InverseTransform10, sse41, kSse41),
                      KZ9_FORM(InverseTransform10, avx2, kAvx2)),
            coded);
        RegisterSlot<InverseTransformFn>(
            "InverseTransformFull" + suffix,
            KZ9_FORMS(InverseTransformFull, KZ9_FORM(InverseTransformFull, sse2, kSse2),
                      KZ9_FORM(InverseTransformFull, sse41, kSse41),
                      KZ9_FORM(InverseTransformFull, avx2, kAvx2)),
            coded);
    }

    // Filters by shape: the distance picks the case, the fractions the taps.
    struct Shape {
        const char* name;
        int distance;
        int fx, fy;
    };
    // Each distance agrees with its fractions: 1 byte for fx alone, 64 for fy alone, 65 for both.
    const Shape shapes[] = {
        {"horizontal", 1, 2, 0}, {"vertical", kPitch, 0, 6}, {"square", kPitch + 1, 2, 6}};
    for (const Shape& shape : shapes) {
        for (bool fourTap : {false, true}) {
            const std::string slot =
                std::string("Interpolate/") + (fourTap ? "4tap/" : "bilinear/") + shape.name;
            RegisterSlot<InterpolateFn>(
                slot,
                KZ9_FORMS(Interpolate, KZ9_FORM(Interpolate, sse2, kSse2),
                          KZ9_FORM(Interpolate, ssse3, kSsse3), KZ9_FORM(Interpolate, avx2, kAvx2)),
                [shape, fourTap](InterpolateFn fn, Inputs& in) {
                    fn(in.block(), in.block() + shape.distance, in.words.data(), kPitch, shape.fx,
                       shape.fy, fourTap);
                });
        }
        // These routines take no fourTap argument, so they are registered once per shape, outside
        // the loop over the taps.
        RegisterSlot<InterpolateBytesFn>(
            std::string("InterpolateBytes/") + shape.name,
            KZ9_FORMS(InterpolateBytes, KZ9_FORM(InterpolateBytes, sse2, kSse2),
                      KZ9_FORM(InterpolateBytes, ssse3, kSsse3)),
            [shape](InterpolateBytesFn fn, Inputs& in) {
                fn(in.block(), in.block() + shape.distance, in.bytes.data(), kPitch, shape.fx,
                   shape.fy);
            });
    }

    // Blocks as a decoder meets them: a new place in a picture larger than the caches nearest
    // the core, and a shape and fractions that change from call to call.
    for (bool fourTap : {false, true}) {
        RegisterSlot<InterpolateFn>(
            std::string("Interpolate/") + (fourTap ? "4tap" : "bilinear") + "/mixed",
            KZ9_FORMS(Interpolate, KZ9_FORM(Interpolate, sse2, kSse2),
                      KZ9_FORM(Interpolate, ssse3, kSsse3), KZ9_FORM(Interpolate, avx2, kAvx2)),
            [fourTap](InterpolateFn fn, Inputs& in) {
                // The index wraps, so call 4096 uses entry 0 again.
                const MixedCall& call = in.mixed[in.nextMixed++ % in.mixed.size()];
                const uint8_t* p = in.large.data() + call.offset;
                fn(p, p + call.distance, in.words.data(), kLargePitch, call.fx, call.fy, fourTap);
            });
    }

    RegisterSlot<BuildIntraBlockFn>(
        "BuildIntraBlock", KZ9_FORMS(BuildIntraBlock, KZ9_FORM(BuildIntraBlock, sse2, kSse2)),
        [](BuildIntraBlockFn fn, Inputs& in) {
            fn(in.words.data(), in.out(), in.residual.data(), kPitch);
        });
    RegisterSlot<BuildCopyBlockFn>(
        "BuildCopyBlock", KZ9_FORMS(BuildCopyBlock, KZ9_FORM(BuildCopyBlock, sse2, kSse2)),
        [](BuildCopyBlockFn fn, Inputs& in) {
            fn(in.words.data(), in.out(), in.block(), in.residual.data(), kPitch);
        });
    RegisterSlot<BuildAverageBlockFn>(
        "BuildAverageBlock", KZ9_FORMS(BuildAverageBlock, KZ9_FORM(BuildAverageBlock, sse2, kSse2)),
        [](BuildAverageBlockFn fn, Inputs& in) {
            // The second source is the same block one pixel to the right.
            fn(in.words.data(), in.out(), in.block(), in.block() + 1, in.residual.data(), kPitch);
        });
    RegisterSlot<BuildPredictedBlockFn>(
        "BuildPredictedBlock",
        KZ9_FORMS(BuildPredictedBlock, KZ9_FORM(BuildPredictedBlock, sse2, kSse2)),
        [](BuildPredictedBlockFn fn, Inputs& in) {
            fn(in.prediction.data(), in.residual.data(), in.out(), kPitch);
        });
    RegisterSlot<AverageBlocksFn>("AverageBlocks",
                                  KZ9_FORMS(AverageBlocks, KZ9_FORM(AverageBlocks, sse2, kSse2)),
                                  [](AverageBlocksFn fn, Inputs& in) {
                                      fn(in.block(), in.block() + 1, in.words.data(), kPitch);
                                  });
    RegisterSlot<CopyToWordsFn>(
        "CopyToWords", KZ9_FORMS(CopyToWords, KZ9_FORM(CopyToWords, sse2, kSse2)),
        [](CopyToWordsFn fn, Inputs& in) { fn(in.block(), in.words.data(), kPitch); });
    RegisterSlot<SubtractFn>(
        "Subtract", KZ9_FORMS(Subtract, KZ9_FORM(Subtract, sse2, kSse2)),
        [](SubtractFn fn, Inputs& in) { fn(in.block(), in.words.data(), kPitch); });
    // Plain in every tier; measured so that a faster form can be judged against it.
    RegisterSlot<CopyBlockFn>("CopyBlock", {{"plain", SimdLevel::kPlain, CopyBlock_plain}},
                              [](CopyBlockFn fn, Inputs& in) { fn(in.block(), in.out(), kPitch); });
    // A deblocked prediction filters at most one edge of each kind in the 12 x 12 work area.
    // Each run starts from the same pixels (the copy is timed too, as in the decoder, where the
    // 12 x 12 copy precedes the filters); filtering the same area again and again would flatten
    // it.
    RegisterSlot<Copy12x12Fn>("FilterReferenceEdge/copyOnly",
                              {{"plain", SimdLevel::kPlain, Copy12x12_plain}},
                              [](Copy12x12Fn, Inputs& in) { in.work = in.workSource; });
    for (const int edge : {2, 6}) {
        const std::string at = "/edge" + std::to_string(edge);
        // The refill is part of each timing; subtract the copyOnly result to estimate the filter
        // alone.
        const auto filter = [edge](FilterReferenceEdgeFn fn, Inputs& in) {
            in.work = in.workSource;
            fn(in.work.data(), edge, kLoopFilterLimit[32]);
        };
        RegisterSlot<FilterReferenceEdgeFn>(
            "FilterReferenceVerticalEdge" + at,
            KZ9_FORMS(FilterReferenceVerticalEdge,
                      KZ9_FORM(FilterReferenceVerticalEdge, sse2, kSse2)),
            filter);
        RegisterSlot<FilterReferenceEdgeFn>(
            "FilterReferenceHorizontalEdge" + at,
            KZ9_FORMS(FilterReferenceHorizontalEdge,
                      KZ9_FORM(FilterReferenceHorizontalEdge, sse2, kSse2)),
            filter);
    }
    // The whole deblocked prediction as the decoder runs it, each step reading what the one
    // before stored: the copy from scattered places of a large picture, both edge filters and
    // the interpolation from the work area, with the routines of each tier.
    const ProcessorSelection machine = DetectMachineSelection();
    // Counts from 0 up to and including the machine's level, which needs the levels to be numbered
    // without gaps. The processor features stay those of the machine in each round; only the level
    // changes.
    for (int level = 0; level <= static_cast<int>(machine.simdLevel); ++level) {
        CommonRoutines routines{};
        InitCommonRoutines(routines, FeaturesOfClass(machine.processorClass),
                           static_cast<SimdLevel>(level));
        Register(std::string("DeblockedPrediction/") + SimdLevelName(static_cast<SimdLevel>(level)),
                 [routines](Inputs& in) {
                     const MixedCall& m = in.mixed[in.nextMixed++ & (in.mixed.size() - 1)];
                     // Both edges fall between 3 and 9 and vary from call to call without extra
                     // random draws. Offset 2754 gives column 3 + 3 = 6 and, from 393 % 7 = 1, row
                     // 4.
                     const int edgeColumn = 3 + m.offset % 7;
                     const int edgeRow = 3 + (m.offset / 7) % 7;
                     // Starts two rows up and two columns left, so the block itself lands at row
                     // 2, column 2 of the work area, where the interpolation picks it up. For the
                     // smallest offset, 2754, the copy starts at byte 0.
                     routines.copyReferenceWork(in.large.data() + m.offset - 2 * kLargePitch - 2,
                                                in.work.data(), kLargePitch);
                     routines.filterReferenceVerticalEdge(in.work.data(), edgeColumn,
                                                          kLoopFilterLimit[32]);
                     routines.filterReferenceHorizontalEdge(in.work.data(), edgeRow,
                                                            kLoopFilterLimit[32]);
                     const uint8_t* block = in.work.data() + 2 * kReferenceWorkPitch + 2;
                     // The stored distance is in rows of the large picture, so a new one is formed
                     // for the work area; the 16 has to match kReferenceWorkPitch. The two low
                     // bits of the offset choose the signs: 2754 with both fractions set gives -1
                     // + 16 = 15.
                     const int distance = (m.fx != 0 ? (m.offset & 1 ? 1 : -1) : 0) +
                                          (m.fy != 0 ? (m.offset & 2 ? 16 : -16) : 0);
                     routines.interpolate(block, block + distance, in.prediction.data(),
                                          kReferenceWorkPitch, m.fx, m.fy, false);
                 });
    }
    RegisterSlot<Copy12x12Fn>(
        "Copy12x12", {{"plain", SimdLevel::kPlain, Copy12x12_plain}},
        [](Copy12x12Fn fn, Inputs& in) { fn(in.block(), in.out(), kPitch, 16); });
    return true;
}();

#undef KZ9_FORMS
#undef KZ9_FORM

}  // namespace
}  // namespace kz9
