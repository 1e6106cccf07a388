#pragma once

// Scaffolding of the mode decision tests: pictures whose right modes are known, an exhaustive
// motion search behind MotionSearchOps, and an encoder's reconstruction state with everything
// a frame's decision reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "decoder/codec_routines.h"
#include "decoder/decoder_instance.h"
#include "decoder/mode_decoder.h"
#include "decoder/reconstruct.h"
#include "decoder/token_probabilities.h"
#include "encoder/bit_cost.h"
#include "encoder/block_coder.h"
#include "encoder/block_info.h"
#include "encoder/cost_tables.h"
#include "encoder/encoder_routines.h"
#include "encoder/mode_decision.h"
#include "encoder/quantizer.h"
#include "encoder/token_cost.h"
#include "encoder/tokenize.h"
#include "frame/yuv_frame.h"

namespace kz9test {

using namespace kz9;

// --- Pictures. --------------------------------------------------------------------------------

// Every byte of the frame's pictures from `value(plane, row, column)`, borders replicated.
inline void FillFrame(YuvFrame& frame, const std::function<uint8_t(int, int, int)>& value) {
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane == 0 ? frame.width : frame.width / 2;
        const int h = plane == 0 ? frame.height : frame.height / 2;
        uint8_t* o = frame.Origin(plane);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) o[r * frame.Stride(plane) + c] = value(plane, r, c);
    }
    ExtendBorders(frame);
}

// Independent random bytes: a wrong vector never predicts them.
inline void FillNoise(YuvFrame& frame, uint32_t seed) {
    std::mt19937 rng(seed);
    FillFrame(frame, [&rng](int, int, int) { return static_cast<uint8_t>(rng()); });
}

// A source picture of the coded size, rows wider than the picture.
struct Source {
    int width = 0;
    int height = 0;
    std::array<std::vector<uint8_t>, 3> planes;
    std::array<int32_t, 3> strides{};

    Source(int w, int h) : width(w), height(h) {
        for (int p = 0; p < 3; ++p) {
            const int pw = p == 0 ? w : w / 2;
            const int ph = p == 0 ? h : h / 2;
            strides[static_cast<size_t>(p)] = pw + 24;
            planes[static_cast<size_t>(p)].assign(static_cast<size_t>(strides[p] * ph), 0);
        }
    }
    uint8_t& At(int plane, int row, int column) {
        const auto p = static_cast<size_t>(plane);
        return planes[p][static_cast<size_t>(row * strides[p] + column)];
    }
    [[nodiscard]] SourcePicture View() const {
        SourcePicture s;
        for (size_t p = 0; p < 3; ++p) {
            s.planes[p] = planes[p].data();
            s.strides[p] = strides[p];
        }
        return s;
    }
};

// The source whose luma pixel (r, c) is the frame's pixel moved by the vector `at(r, c)` (in
// quarter pixels, whole pixels only); chroma follows with half the displacement.
inline Source Displaced(const YuvFrame& frame, const std::function<MotionVector(int, int)>& at) {
    Source s(frame.width, frame.height);
    for (int plane = 0; plane < 3; ++plane) {
        const int scale = plane == 0 ? 4 : 8;
        const int w = plane == 0 ? frame.width : frame.width / 2;
        const int h = plane == 0 ? frame.height : frame.height / 2;
        const uint8_t* o = frame.Origin(plane);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const MotionVector v = plane == 0 ? at(r, c) : at(2 * r, 2 * c);
                s.At(plane, r, c) = o[(r + v.y / scale) * frame.Stride(plane) + c + v.x / scale];
            }
    }
    return s;
}

inline Source Copied(const YuvFrame& frame) {
    return Displaced(frame, [](int, int) { return MotionVector{}; });
}

// --- An exhaustive motion search. ------------------------------------------------------------

// Full-pixel vectors within +-range pixels of zero (the "full" search twice as far), priced as
// their error plus their vector cost. Errors are measured at the whole-pixel part of a vector
// (truncated toward zero). With `fractional` set the vectors found are moved a quarter pixel
// away from zero in each component, so that coding sees fractions. Counts what it is asked.
class ExhaustiveSearch {
  public:
    ExhaustiveSearch(const DecoderInstance& codec, const EncoderRoutines& routines,
                     const SourcePicture& source, const MotionVectorCostTable& costs, int range,
                     bool fractional = false)
        : codec_(codec),
          routines_(routines),
          source_(source),
          costs_(costs),
          range_(range),
          fractional_(fractional) {}

    struct Counts {
        std::array<int, 3> macroblockErrors{};  // [reference kind]
        std::array<int, 3> blockErrors{};
        std::array<int, 3> searches{};
        int fullSearches = 0;
        int blockSearches = 0;
    };
    Counts counts;
    std::vector<MotionSearchConfig> configs;

    [[nodiscard]] MotionSearchOps Ops() {
        MotionSearchOps ops;
        ops.context = this;
        ops.macroblockPredictionError = [](void* c, const MotionSearchTarget& t, SearchReference r,
                                           MotionVector v, std::span<uint32_t, 4> blocks) {
            auto& s = *static_cast<ExhaustiveSearch*>(c);
            ++s.counts.macroblockErrors[static_cast<size_t>(r)];
            return s.MacroblockError(t, r, v, blocks);
        };
        ops.blockPredictionError = [](void* c, const MotionSearchTarget& t, int block,
                                      SearchReference r, MotionVector v) {
            auto& s = *static_cast<ExhaustiveSearch*>(c);
            ++s.counts.blockErrors[static_cast<size_t>(r)];
            return s.BlockError(t, block, r, v);
        };
        ops.searchMacroblockVector = [](void* c, const MotionSearchTarget& t, CodingMode mode,
                                        MotionVector& v) {
            auto& s = *static_cast<ExhaustiveSearch*>(c);
            const SearchReference r = ReferenceOf(mode);
            ++s.counts.searches[static_cast<size_t>(r)];
            return s.Search(t, -1, r, s.range_, v);
        };
        ops.searchMacroblockVectorFull = [](void* c, const MotionSearchTarget& t, CodingMode mode,
                                            MotionVector& v) {
            auto& s = *static_cast<ExhaustiveSearch*>(c);
            ++s.counts.fullSearches;
            return s.Search(t, -1, ReferenceOf(mode), 2 * s.range_, v);
        };
        ops.searchBlockVector = [](void* c, const MotionSearchTarget& t, int block,
                                   MotionVector& v) {
            auto& s = *static_cast<ExhaustiveSearch*>(c);
            ++s.counts.blockSearches;
            return s.Search(t, block, SearchReference::kLast, s.range_, v);
        };
        ops.configure = [](void* c, const MotionSearchConfig& config) {
            static_cast<ExhaustiveSearch*>(c)->configs.push_back(config);
        };
        return ops;
    }

    [[nodiscard]] uint32_t BlockError(const MotionSearchTarget& t, int block, SearchReference r,
                                      MotionVector v) const {
        const YuvFrame& frame = r == SearchReference::kLast ? codec_.lastFrame : codec_.goldenFrame;
        const int row = 16 * t.row + (t.fieldCoded ? (block >> 1) : 8 * (block >> 1));
        const int column = 16 * t.column + 8 * (block & 1);
        const int lines = t.fieldCoded ? 2 : 1;
        const uint8_t* s = source_.planes[0] + row * source_.strides[0] + column;
        const uint8_t* p = frame.Origin(0) + (row + v.y / 4) * frame.lumaStride + column + v.x / 4;
        return routines_.predictionErrorVariance(s, lines * source_.strides[0], p,
                                                 lines * frame.lumaStride);
    }

    [[nodiscard]] uint32_t MacroblockError(const MotionSearchTarget& t, SearchReference r,
                                           MotionVector v, std::span<uint32_t, 4> blocks) const {
        uint32_t sum = 0;
        for (int b = 0; b < 4; ++b) sum += blocks[static_cast<size_t>(b)] = BlockError(t, b, r, v);
        return sum;
    }

  private:
    static SearchReference ReferenceOf(CodingMode mode) {
        return mode == CodingMode::InterNewVectorGolden ? SearchReference::kGolden
                                                        : SearchReference::kLast;
    }

    // One block (0..3), or the macroblock (-1).
    uint32_t Search(const MotionSearchTarget& t, int block, SearchReference r, int range,
                    MotionVector& out) const {
        const MotionVector predictor =
            r == SearchReference::kGolden ? t.goldenPredictor : t.lastPredictor;
        uint64_t best = UINT64_MAX;
        uint32_t bestError = 0;
        for (int dy = -range; dy <= range; ++dy)
            for (int dx = -range; dx <= range; ++dx) {
                const MotionVector v{static_cast<int16_t>(4 * dx), static_cast<int16_t>(4 * dy)};
                std::array<uint32_t, 4> blocks{};
                const uint32_t error =
                    block < 0 ? MacroblockError(t, r, v, blocks) : BlockError(t, block, r, v);
                const uint64_t cost =
                    error + static_cast<uint64_t>(costs_.Cost(0, v.x - predictor.x) +
                                                  costs_.Cost(1, v.y - predictor.y));
                if (cost < best) {
                    best = cost;
                    bestError = error;
                    out = v;
                }
            }
        if (fractional_) {
            const auto outward = [](int16_t c) {
                return static_cast<int16_t>(c < 0 ? c - 1 : c + 1);
            };
            out = {outward(out.x), outward(out.y)};
        }
        return bestError;
    }

    const DecoderInstance& codec_;
    const EncoderRoutines& routines_;
    SourcePicture source_;
    const MotionVectorCostTable& costs_;
    int range_;
    bool fractional_;
};

// --- An encoder's state around one frame's decision. -----------------------------------------

// The reconstruction state of a picture of columns x rows macroblocks, with the mode and vector
// costs of the key-frame model, the routines of one selection, the token costs of a coded
// intra pass, and what a frame's decision writes.
class DecisionBench {
  public:
    DecisionBench(int columns, int rows, const CodecRoutines& codecRoutines,
                  const EncoderRoutines& encoderRoutines)
        : codec(CreateDecoderInstance(16 * columns, 16 * rows, codecRoutines)),
          routines(encoderRoutines),
          columns_(columns),
          rows_(rows) {
        if (!codec) return;
        ResetModeModel(*codec);
        DeriveModeProbabilities(codec->modes);
        BuildModeCostTable(modeCosts, codec->modes);
        BuildMotionVectorCostTable(vectorCosts, codec->modes);
        ResetTokenModel(codec->tokens, false);
        decisions.resize(static_cast<size_t>(columns * rows));
        fieldFlags.resize(decisions.size());
        tokenStorage.resize(TokenRecordsForMacroblocks(decisions.size()));
        pass.list.storage = tokenStorage;
    }

    [[nodiscard]] int columns() const { return columns_; }
    [[nodiscard]] int rows() const { return rows_; }
    [[nodiscard]] size_t count() const { return decisions.size(); }

    // Sets the frame's quantiser everywhere coding reads it and prepares the frame's coding.
    void PrepareCoding(const Source& source, int quantizerIndex, bool keyFrame) {
        codec->header.frameType = keyFrame ? 0 : 1;
        codec->header.quantizerIndex = static_cast<uint8_t>(quantizerIndex);
        BeginFrameReconstruction(*codec);
        BuildQuantizerTables(quantizer, quantizerIndex);
        coding =
            PrepareBlockCoding(*codec, routines, codec->routines->common, quantizer, source.View());
    }

    // Token costs from coding `source` once as intra, as the previous frame's estimate leaves
    // them.
    void PrimeTokenCosts(const Source& source, int quantizerIndex) {
        PrepareCoding(source, quantizerIndex, true);
        for (int row = 0; row < rows_; ++row)
            for (int column = 0; column < columns_; ++column) {
                MacroblockCoding c;
                c.blockModes.fill(CodingMode::Intra);
                WriteMacroblockCoding(*codec, row, column, c);
            }
        (void)CodeMacroblocks(coding, *codec, pass, true, {});
        (void)EstimateFrameBits(pass.statistics, kBitCost, tokenCosts);
        ResetModeModel(*codec);
    }

    // The frame's inputs with the search behind `search`.
    [[nodiscard]] ModeDecisionFrame Frame(const Source& source, int quantizerIndex,
                                          SpeedSetting speed, const MotionSearchOps& search) {
        ModeDecisionFrame f;
        f.codec = codec.get();
        f.routines = &routines;
        f.source = source.View();
        f.quantizerIndex = quantizerIndex;
        f.speed = speed;
        f.modeCosts = &modeCosts;
        f.vectorCosts = &vectorCosts;
        f.search = search;
        f.coding = &coding;
        f.tokenCosts = &tokenCosts;
        return f;
    }

    [[nodiscard]] ModeDecisionStatus Inter(const ModeDecisionFrame& f) {
        return ChooseFrameModes(state, f, decisions, fieldFlags, statistics);
    }
    [[nodiscard]] ModeDecisionStatus Key(const ModeDecisionFrame& f) {
        return ChooseKeyFrameModes(state, f, decisions, fieldFlags, statistics);
    }

    [[nodiscard]] const MacroblockDecision& At(int row, int column) const {
        return decisions[static_cast<size_t>(row * columns_ + column)];
    }

    // The vector each luma block of the macroblock is predicted with.
    [[nodiscard]] std::array<MotionVector, 4> BlockVectors(int row, int column) const {
        const MacroblockCoding c = ReadMacroblockCoding(*codec, row, column, false);
        return {c.vectors[0], c.vectors[1], c.vectors[2], c.vectors[3]};
    }

    DecoderInstancePtr codec;
    EncoderRoutines routines;
    ModeCostTable modeCosts;
    MotionVectorCostTable vectorCosts;
    QuantizerTables quantizer;
    BlockCodingFrame coding;
    TokenCostTables tokenCosts;
    std::vector<TokenRecord> tokenStorage;
    TokenPass pass;

    ModeDecisionState state;
    std::vector<MacroblockDecision> decisions;
    std::vector<uint8_t> fieldFlags;
    ModeDecisionStatistics statistics;

  private:
    int columns_;
    int rows_;
};

[[nodiscard]] inline EncoderRoutines PlainEncoderRoutines() {
    EncoderRoutines r;
    InitEncoderRoutines(r, {}, SimdLevel::kPlain);
    return r;
}

}  // namespace kz9test
