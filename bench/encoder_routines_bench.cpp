// Every slot of the encoder routine family, the plain form against the form each instruction-set
// level installs (third tier), on the same random blocks: the inner loops of motion search, mode
// decision and block coding.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dsp/processor.h"
#include "encoder/encoder_routines.h"

namespace {

using namespace kz9;

// Bytes per row in both pictures. With 40 rows there is room for a 16 x 16 block at the positions
// used below, plus the extra row and column that the subpixel slots point to.
constexpr int kStride = 64;

// The data all slots share. The generator has a fixed seed, so each run of the program and each
// instruction-set level works on the same values.
struct Inputs {
    std::vector<uint8_t> source = std::vector<uint8_t>(kStride * 40);
    std::vector<uint8_t> reference = std::vector<uint8_t>(kStride * 40);
    // Blocks that change from call to call, as in an encoder: a branch predictor cannot learn
    // one block's pattern. Prediction errors of a few levels, the transform of them.
    static constexpr int kBlocks = 64;
    // Blocks of 64 values lie back to back, 128 bytes each, so the 32-byte alignment of the array
    // holds for every block and a pair can be read as one run of 128 values.
    alignas(32) std::array<std::array<int16_t, 64>, kBlocks> error{};
    alignas(32) std::array<std::array<int16_t, 64>, kBlocks> coefficients{};
    QuantizerTables quantizer;
    Inputs() {
        std::mt19937 rng(5);
        for (size_t i = 0; i < source.size(); ++i) {
            source[i] = static_cast<uint8_t>(rng());
            // The source sample plus a difference from -4 to 4. The cast wraps instead of
            // clamping: 254 + 4 becomes 2, so a few samples near the ends of the range differ
            // widely.
            reference[i] = static_cast<uint8_t>(source[i] + static_cast<int>(rng() % 9) - 4);
        }
        for (int b = 0; b < kBlocks; ++b) {
            // The error range grows from block to block, from -2..2 in block 0 to -25..25 in block
            // 23, and starts again at block 24, so quantizing meets both sparse and busy blocks.
            const int reach = 2 + b % 24;
            for (int16_t& e : error[static_cast<size_t>(b)])
                e = static_cast<int16_t>(
                    static_cast<int>(rng() % static_cast<unsigned>(2 * reach + 1)) - reach);
            // The plain transform makes the coefficients whatever level is being timed, so the
            // quantizer slots all start from identical input.
            ForwardTransform_plain(error[static_cast<size_t>(b)].data(),
                                   coefficients[static_cast<size_t>(b)].data());
        }
        BuildQuantizerTables(quantizer, 40);
    }
};

const Inputs& Shared() {
    // Built on first use, when the first case runs, and read-only afterwards, so no case can alter
    // another's input.
    static const Inputs inputs;
    return inputs;
}

using SlotRun = void (*)(const EncoderRoutines& r, const Inputs& in);

// Steps before returning, so the first call gives 1 and block 0 comes after block 63. The counter
// carries on across cases; any 64 calls in a row still visit every block once.
size_t NextBlock() {
    static size_t next = 0;
    next = (next + 1) % Inputs::kBlocks;
    return next;
}

// The run functions capture nothing, which lets them convert to plain function pointers; the
// routine set and the inputs reach them as arguments.
struct Slot {
    const char* name;
    SlotRun run;
};

// Row 9, column 7 is byte 583. Nothing is checked, so the whole block read from there must stay
// inside the 40 rows.
const uint8_t* At(const std::vector<uint8_t>& v, int row, int column) {
    return v.data() + row * kStride + column;
}

// Most slots that compare pictures take the source at (8, 8) and the reference at (9, 7). The
// reference resembles the source only at equal positions, so these displaced blocks match poorly.
// DoNotOptimize keeps each result in use.
const Slot kSlots[] = {
    {"SadBlock",
     [](const EncoderRoutines& r, const Inputs& in) {
         benchmark::DoNotOptimize(r.sadBlock(At(in.source, 8, 8), kStride, At(in.reference, 9, 7),
                                             kStride, 0, UINT32_MAX));
     }},
    {"SadMacroblock",
     [](const EncoderRoutines& r, const Inputs& in) {
         benchmark::DoNotOptimize(
             r.sadMacroblock(At(in.source, 8, 8), kStride, At(in.reference, 9, 7), kStride));
     }},
    {"SadMacroblockRow",
     [](const EncoderRoutines& r, const Inputs& in) {
         uint32_t sads[8];
         r.sadMacroblockRow(At(in.source, 8, 8), kStride, At(in.reference, 9, 4), kStride, sads);
         benchmark::DoNotOptimize(sads);
     }},
    {"PredictionErrorVariance",
     [](const EncoderRoutines& r, const Inputs& in) {
         benchmark::DoNotOptimize(r.predictionErrorVariance(At(in.source, 8, 8), kStride,
                                                            At(in.reference, 9, 7), kStride));
     }},
    {"PredictionErrorVariances",
     [](const EncoderRoutines& r, const Inputs& in) {
         std::array<uint32_t, 4> variances;
         r.predictionErrorVariances(At(in.source, 8, 8), kStride, At(in.reference, 9, 7), kStride,
                                    variances.data());
         benchmark::DoNotOptimize(variances);
     }},
    {"SubpixelSadMacroblock",
     [](const EncoderRoutines& r, const Inputs& in) {
         const uint8_t* p = At(in.reference, 9, 7);
         // The second reference pointer is one row down and one column right of the first, the
         // diagonal neighbour at (10, 8).
         benchmark::DoNotOptimize(r.subpixelSadMacroblock(At(in.source, 8, 8), kStride, p,
                                                          p + kStride + 1, kStride, 4, 2));
     }},
    {"SubpixelSad",
     [](const EncoderRoutines& r, const Inputs& in) {
         const uint8_t* p = At(in.reference, 9, 7);
         benchmark::DoNotOptimize(r.subpixelSad(At(in.source, 8, 8), kStride, p, p + kStride + 1,
                                                kStride, 4, 2, UINT32_MAX));
     }},
    {"SourceVariance",
     [](const EncoderRoutines& r, const Inputs& in) {
         benchmark::DoNotOptimize(r.sourceVariance(At(in.source, 8, 8), kStride));
     }},
    {"FrameActivity",
     [](const EncoderRoutines& r, const Inputs& in) {
         benchmark::DoNotOptimize(r.frameActivity(At(in.source, 8, 8), kStride));
     }},
    {"FieldActivity",
     [](const EncoderRoutines& r, const Inputs& in) {
         benchmark::DoNotOptimize(r.fieldActivity(At(in.source, 8, 8), kStride));
     }},
    {"ReconstructionError",
     [](const EncoderRoutines& r, const Inputs& in) {
         // The reference block is passed first here and the source second, the reverse of the
         // slots above.
         benchmark::DoNotOptimize(
             r.reconstructionError(At(in.reference, 9, 7), kStride, At(in.source, 8, 8), kStride));
     }},
    {"ResidualFromReference",
     [](const EncoderRoutines& r, const Inputs& in) {
         alignas(32) int16_t out[64];
         r.residualFromReference(At(in.source, 8, 8), kStride, At(in.reference, 9, 7), kStride,
                                 out);
         benchmark::DoNotOptimize(out);
     }},
    {"ResidualIntra",
     [](const EncoderRoutines& r, const Inputs& in) {
         alignas(32) int16_t out[64];
         r.residualIntra(At(in.source, 8, 8), kStride, out);
         benchmark::DoNotOptimize(out);
     }},
    {"QuantizeBlock",
     [](const EncoderRoutines& r, const Inputs& in) {
         alignas(32) int16_t out[64];
         uint64_t nonZero =
             r.quantizeBlock(in.quantizer, in.coefficients[NextBlock()].data(), out, 0);
         benchmark::DoNotOptimize(nonZero);
         benchmark::DoNotOptimize(out);
     }},
    {"ForwardTransform",
     [](const EncoderRoutines& r, const Inputs& in) {
         alignas(32) int16_t out[64];
         r.forwardTransform(in.error[NextBlock()].data(), out);
         benchmark::DoNotOptimize(out);
     }},
    {"ForwardTransformPair",
     [](const EncoderRoutines& r, const Inputs& in) {
         // Room for two blocks of output. Clearing the low bit turns 63 into 62 and leaves 0 as it
         // is, and since the block count is even the second block of a pair is always inside the
         // array.
         alignas(32) int16_t out[128];
         // An even block and the one after it, which follows it in memory.
         r.forwardTransformPair(in.error[NextBlock() & ~size_t{1}].data(), out);
         benchmark::DoNotOptimize(out);
     }},
};

void RegisterAll() {
    // Bounds the loop below, so no case is registered for instructions this machine lacks. On a
    // machine with only the plain level, each slot gets its plain case alone.
    const SimdLevel widest = DetectMachineSelection().simdLevel;
    for (const Slot& slot : kSlots)
        for (int level = -1; level <= static_cast<int>(widest); ++level) {
            EncoderRoutines routines{};
            // Level -1 stands for the plain form, with no processor features at all. The other
            // levels turn every feature flag on and differ only in the SIMD level.
            if (level < 0)
                InitEncoderRoutines(routines, ProcessorFeatures{}, SimdLevel::kPlain);
            else
                InitEncoderRoutines(routines, ProcessorFeatures{true, true, true},
                                    static_cast<SimdLevel>(level));
            if (level == 0) continue;  // the third tier without its instructions is plain
            const std::string name =
                std::string("EncoderRoutine/") + slot.name + "/" +
                (level < 0 ? "plain" : SimdLevelName(static_cast<SimdLevel>(level)));
            const SlotRun run = slot.run;
            // Copies the routine set and the function pointer into the case, since both locals end
            // with this loop pass while the case runs later.
            benchmark::RegisterBenchmark(name.c_str(), [routines, run](benchmark::State& state) {
                // Fetched before the timed loop, so building the inputs on first use is not
                // measured.
                const Inputs& in = Shared();
                for (auto _ : state) run(routines, in);
            });
        }
}

// Stands after kSlots in the file, so the table is ready when this initialiser walks it, before
// main runs.
const bool registered = (RegisterAll(), true);

}  // namespace
