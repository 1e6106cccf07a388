#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decoder/bool_decoder.h"
#include "decoder/coding_mode.h"
#include "decoder/decoder_instance.h"
#include "decoder/mode_state.h"

namespace kz9 {

// Where DecodeFrame calls these (all on the first partition):
//
//   key frame:    ResetModeModel(instance) after the header, before the coefficient updates;
//                 per macroblock SetKeyFrameMacroblockMode(instance, row, column).
//   inter frame:  ReadModeProbabilityUpdates(instance), then ReadVectorProbabilityUpdates
//                 (motion_vector_decoder.h), right after the header and before the coefficient
//                 updates; per macroblock DecodeMacroblockMode(instance, row, column) before
//                 the macroblock's tokens.
//   interlaced:   ReadFieldProbability(instance) after the coefficient updates (any frame
//                 type); per macroblock DecodeFieldFlag(instance, column) before its mode.
//                 Non-interlaced frames set instance.fieldCoded = 0 instead.
//
// row and column are picture macroblock coordinates from 0, in raster order.

// Reference kinds a candidate search looks for.
inline constexpr int kSearchLastFrame = 1;
inline constexpr int kSearchGoldenFrame = 2;

// Number of positions of the candidate search; nearestIndex takes this value when none.
inline constexpr int kNoCandidate = kCandidateCount;

// Key-frame defaults of the weights and of the vector model.
void ResetModeModel(ModeState& m);
// The same, and every stored mode of the grid, border included, becomes Intra.
void ResetModeModel(DecoderInstance& instance);

// Rebuilds repeatProbs and modeTreeProbs from the weights.
void DeriveModeProbabilities(ModeState& m);

// Inter frames: preset choices and weight deltas per context, then the derived
// probabilities; also starts the frame's previous mode at 0.
void ReadModeProbabilityUpdates(BoolDecoder& d, ModeState& m);
void ReadModeProbabilityUpdates(DecoderInstance& instance);

namespace mode_decoder_detail {
// Reference kind by stored mode value; values outside 0..9 never match a search.
inline constexpr std::array<uint8_t, 256> kReferenceKindByMode = {
    1, 0, 1, 1, 1, 2, 2, 1, 2, 2,  // modes 0..9: 0 intra, 1 last frame, 2 golden frame
    // every other value: 0
};
}  // namespace mode_decoder_detail

namespace mode_decoder_detail {
// The search in its defining order, position by position. Fills c and returns the mode context
// the result gives (as ModeContextOf), taken from where the search stops rather than from the
// vectors it found, so that a well-predicted context need not wait for them.
[[nodiscard]] KZ9_FORCE_INLINE int SearchInOrder(
    const CodingMode* modes, const MotionVector* vectors, int32_t index,
    const std::array<int32_t, kCandidateCount>& offsets, int referenceKind, VectorCandidates& c) {
    c = VectorCandidates{};
    c.nearestIndex = kNoCandidate;
    int i = 0;
    for (;; ++i) {
        if (i == kCandidateCount) return 1;
        const int32_t n = index + offsets[static_cast<size_t>(i)];
        if (kReferenceKindByMode[static_cast<uint8_t>(modes[n])] == referenceKind &&
            vectors[n] != MotionVector{}) {
            c.nearest = vectors[n];
            c.nearestIndex = i;
            break;
        }
    }
    for (++i; i < kCandidateCount; ++i) {
        const int32_t n = index + offsets[static_cast<size_t>(i)];
        if (kReferenceKindByMode[static_cast<uint8_t>(modes[n])] == referenceKind &&
            vectors[n] != MotionVector{} && vectors[n] != c.nearest) {
            c.near = vectors[n];
            return 0;
        }
    }
    return 2;
}
}  // namespace mode_decoder_detail

// Candidate search around grid position `index` for kSearchLastFrame or kSearchGoldenFrame.
// The offsets reach two macroblocks up and sideways, so any picture macroblock of the grid
// (which has three border macroblocks on each side) is safe; border entries stay Intra.
[[nodiscard]] inline VectorCandidates SearchVectorCandidates(
    const CodingMode* modes, const MotionVector* vectors, int32_t index,
    const std::array<int32_t, kCandidateCount>& offsets, int referenceKind) {
    VectorCandidates c;
    (void)mode_decoder_detail::SearchInOrder(modes, vectors, index, offsets, referenceKind, c);
    return c;
}

[[nodiscard]] inline VectorCandidates SearchVectorCandidates(const DecoderInstance& instance,
                                                             int row, int column,
                                                             int referenceKind) {
    return SearchVectorCandidates(instance.macroblockModes, instance.macroblockVectors,
                                  MacroblockIndex(instance, row, column), instance.candidateOffsets,
                                  referenceKind);
}

namespace mode_decoder_detail {

#if defined(__SSE2__)
// The twelve candidates fill a window of the grid: columns -2..+2 of the two rows above and
// the two macroblocks to the left. The windowed search classifies the whole window at once,
// one bit per macroblock in this order: bits 0-4 the row above (columns -2..+2), 6 and 7 the
// left macroblocks (-2, -1), 8-12 the row two above; then it reorders the bits into search
// order, where the first set bit is the nearest candidate.
inline constexpr uint32_t kWindowBits = 0x1FDFu;

// Search position of each window bit; kNoCandidate for the bits outside the window.
inline constexpr std::array<uint8_t, 16> kSearchPositionOfWindowBit = {
    6, 2, 0, 3, 9, kNoCandidate, 5, 1, 10, 7, 4, 8, 11, kNoCandidate, kNoCandidate, kNoCandidate};

template <size_t kEntries>
[[nodiscard]] constexpr std::array<uint16_t, kEntries> MakeSearchOrderTable(int firstBit) {
    std::array<uint16_t, kEntries> table{};
    for (size_t bits = 0; bits < kEntries; ++bits) {
        uint32_t order = 0;
        for (size_t b = 0; b < 8; ++b) {
            const uint8_t position = kSearchPositionOfWindowBit[static_cast<size_t>(firstBit) + b];
            if ((bits >> b & 1) != 0 && position != kNoCandidate) order |= 1u << position;
        }
        table[bits] = static_cast<uint16_t>(order);
    }
    return table;
}
inline constexpr auto kSearchOrderOfLowBits = MakeSearchOrderTable<256>(0);
inline constexpr auto kSearchOrderOfHighBits = MakeSearchOrderTable<32>(8);

// Window bits (inside kWindowBits) to a mask in search order, bit i for position i.
[[nodiscard]] KZ9_FORCE_INLINE uint32_t InSearchOrder(uint32_t windowBits) {
    return static_cast<uint32_t>(kSearchOrderOfLowBits[windowBits & 0xFF] |
                                 kSearchOrderOfHighBits[(windowBits >> 8) & 0x1F]);
}

[[nodiscard]] KZ9_FORCE_INLINE uint32_t VectorBits(MotionVector v) {
    return std::bit_cast<uint32_t>(v);
}

// The whole window in four vector registers, one 32-bit lane per macroblock, whose compare
// results pack down to one byte per macroblock in window-bit order. Reads stay inside the rows
// above and to the left (the row above reaches column +5 at most, still before the
// macroblock itself), so no slack is needed after the grid.
class Sse2CandidateWindow {
  public:
    KZ9_FORCE_INLINE Sse2CandidateWindow(const CodingMode* modes, const MotionVector* vectors,
                                         int32_t index, int32_t stride) {
        const MotionVector* above = vectors + index - stride - 2;
        const MotionVector* above2 = vectors + index - 2 * stride - 2;
        const MotionVector* left = vectors + index - 2;
        // Lanes: above -2..+1; above +2, +3, left -2, -1; two above -2..+1; two above +2, +3.
        aboveLow_ = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above));
        // The left macroblocks were stored a moment ago, one by one: loads of the same size
        // forward from the stores.
        const __m128i leftPair =
            _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(VectorBits(left[0]))),
                               _mm_cvtsi32_si128(static_cast<int>(VectorBits(left[1]))));
        aboveHighLeft_ = _mm_unpacklo_epi64(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(above + 4)), leftPair);
        above2Low_ = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above2));
        above2High_ = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(above2 + 4));
        // Bytes 0-7 the modes of the row above from column -2, 8-15 those of the row two
        // above, with the left pair in bytes 6 and 7 (in place of columns +4, +5).
        const auto leftModes = static_cast<int>(static_cast<uint8_t>(modes[index - 2]) |
                                                static_cast<uint8_t>(modes[index - 1]) << 8);
        modes_ = _mm_unpacklo_epi64(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(modes + index - stride - 2)),
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(modes + index - 2 * stride - 2)));
        modes_ = _mm_insert_epi16(modes_, leftModes, 3);
    }

    template <int kReferenceKind>
    [[nodiscard]] KZ9_FORCE_INLINE uint32_t Matches() const {
        // Modes 0, 2, 3, 4, 7 refer to the last frame, 5, 6, 8, 9 to the golden frame; any
        // other byte matches neither (the compares are unsigned).
        const __m128i seven = _mm_set1_epi8(7);
        __m128i kind;
        if constexpr (kReferenceKind == kSearchLastFrame) {
            const __m128i four = _mm_set1_epi8(4);
            const __m128i upToFour = _mm_cmpeq_epi8(_mm_min_epu8(modes_, four), modes_);
            kind =
                _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(modes_, _mm_set1_epi8(1)), upToFour),
                             _mm_cmpeq_epi8(modes_, seven));
        } else {
            static_assert(kReferenceKind == kSearchGoldenFrame);
            const __m128i fromFive = _mm_sub_epi8(modes_, _mm_set1_epi8(5));
            const __m128i fiveToNine =
                _mm_cmpeq_epi8(_mm_min_epu8(fromFive, _mm_set1_epi8(4)), fromFive);
            kind = _mm_andnot_si128(_mm_cmpeq_epi8(modes_, seven), fiveToNine);
        }
        const __m128i zero = _mm_setzero_si128();
        const __m128i noVector =
            Pack(_mm_cmpeq_epi32(aboveLow_, zero), _mm_cmpeq_epi32(aboveHighLeft_, zero),
                 _mm_cmpeq_epi32(above2Low_, zero), _mm_cmpeq_epi32(above2High_, zero));
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(noVector, kind))) &
               kWindowBits;
    }

    [[nodiscard]] KZ9_FORCE_INLINE uint32_t Equal(MotionVector v) const {
        const __m128i w = _mm_set1_epi32(static_cast<int>(VectorBits(v)));
        return static_cast<uint32_t>(_mm_movemask_epi8(
                   Pack(_mm_cmpeq_epi32(aboveLow_, w), _mm_cmpeq_epi32(aboveHighLeft_, w),
                        _mm_cmpeq_epi32(above2Low_, w), _mm_cmpeq_epi32(above2High_, w)))) &
               kWindowBits;
    }

  private:
    [[nodiscard]] static KZ9_FORCE_INLINE __m128i Pack(__m128i a, __m128i b, __m128i c, __m128i d) {
        return _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    }

    __m128i aboveLow_, aboveHighLeft_, above2Low_, above2High_, modes_;
};

// Fills c and returns the mode context the result gives (ModeContextOf). The context comes from
// the branches themselves, not from the vectors found: the usual context then costs no wait
// for the search's chain of loads.
template <int kReferenceKind>
[[nodiscard]] KZ9_FORCE_INLINE int SearchWindow(const Sse2CandidateWindow& window,
                                                const MotionVector* vectors, int32_t index,
                                                const std::array<int32_t, kCandidateCount>& offsets,
                                                VectorCandidates& c) {
    c = VectorCandidates{};
    c.nearestIndex = kNoCandidate;
    const uint32_t matches = window.Matches<kReferenceKind>();
    if (matches == 0) return 1;
    const int nearest = std::countr_zero(InSearchOrder(matches));
    c.nearestIndex = nearest;
    c.nearest = vectors[index + offsets[static_cast<size_t>(nearest)]];
    // No match precedes the nearest, so near is the first match in search order that differs.
    const uint32_t others = matches & ~window.Equal(c.nearest);
    if (others == 0) return 2;
    c.near = vectors[index + offsets[static_cast<size_t>(std::countr_zero(InSearchOrder(others)))]];
    return 0;
}

#endif  // __SSE2__

// The candidate search of one macroblock for both reference kinds, in the fastest form the
// target has. Search<kind> fills c and returns the mode context, as SearchInOrder.
class CandidateSearch {
  public:
    KZ9_FORCE_INLINE CandidateSearch(const CodingMode* modes, const MotionVector* vectors,
                                     int32_t index,
                                     const std::array<int32_t, kCandidateCount>& offsets)
        :
#if defined(__SSE2__)
          window_(modes, vectors, index, -offsets[0]),
#else
          modes_(modes),
#endif
          vectors_(vectors),
          index_(index),
          offsets_(offsets) {
        // The window assumes the grid's own layout of the positions.
        assert(offsets[1] == -1 && offsets[5] == -2 && offsets[11] == 2 * offsets[0] + 2);
    }

    template <int kReferenceKind>
    [[nodiscard]] KZ9_FORCE_INLINE int Search(VectorCandidates& c) const {
#if defined(__SSE2__)
        return SearchWindow<kReferenceKind>(window_, vectors_, index_, offsets_, c);
#else
        return SearchInOrder(modes_, vectors_, index_, offsets_, kReferenceKind, c);
#endif
    }

  private:
#if defined(__SSE2__)
    Sse2CandidateWindow window_;
#else
    const CodingMode* modes_;
#endif
    const MotionVector* vectors_;
    int32_t index_;
    const std::array<int32_t, kCandidateCount>& offsets_;
};

}  // namespace mode_decoder_detail

// Mode context of a last-frame search: 0 nearest and near, 1 none, 2 nearest only.
[[nodiscard]] inline int ModeContextOf(const VectorCandidates& last) {
    if (last.nearestIndex == kNoCandidate) return 1;
    return last.near != MotionVector{} ? 0 : 2;
}

// Predictor of the new-vector modes: the nearest vector only when it is the macroblock
// directly above or to the left.
[[nodiscard]] inline MotionVector NewVectorPredictor(const VectorCandidates& c) {
    return c.nearestIndex <= 1 ? c.nearest : MotionVector{};
}

// Inter frames: mode and vectors of picture macroblock (row, column). Fills the current
// macroblock's mode, block modes and block vectors (chroma vectors included), the grid's
// stored mode and vector, modes.previousMode, modes.modeContext and modes.lastCandidates
// (modes.goldenCandidates only for the golden modes that search).
void DecodeMacroblockMode(DecoderInstance& instance, int row, int column);
// The same on a window of the first partition that the caller keeps in registers across
// macroblocks (LoadBoolWindow before the first, StoreBoolWindow after the last).
void DecodeMacroblockMode(DecoderInstance& instance, BoolWindow& first, int row, int column);

// Key frames: the current macroblock and its grid entry become Intra with no vector.
void SetKeyFrameMacroblockMode(DecoderInstance& instance, int row, int column);

// Interlaced frames: the 8-bit field-coding probability, then one flag per macroblock.
void ReadFieldProbability(DecoderInstance& instance);
// Relies on instance.fieldCoded still holding the flag of the macroblock to the left.
void DecodeFieldFlag(DecoderInstance& instance, int column);
void DecodeFieldFlag(DecoderInstance& instance, BoolWindow& first, int column);

}  // namespace kz9
