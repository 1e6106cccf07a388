#pragma once

// Writers of the mode and vector syntax for the decoder tests, written from the syntax
// directly (not from the decoder's code), plus a scripted form for bit-exact checks.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "decoder/bool_decoder.h"
#include "decoder/coding_mode.h"
#include "decoder/mode_state.h"
#include "encoder/bool_encoder.h"

namespace kz9::mode_test {

// One coded bool and its probability; kHalf marks a half-probability bool (coded at 128).
inline constexpr int kHalf = -1;
struct CodedBool {
    int bit;
    int prob;
};

// Collects bools and turns them into a partition; a trailing marker lets the tests check that
// the decoder consumed exactly the bools it should have.
class TestPartition {
  public:
    TestPartition() {
        // Frames open with an ordinary bool, which takes the decoder out of its start range.
        Bool(1, 128);
    }
    void Bool(int bit, int prob) { bools_.push_back({bit, prob}); }
    void Half(int bit) { bools_.push_back({bit, kHalf}); }
    void Literal(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) Half(static_cast<int>((value >> i) & 1u));
    }
    void Script(std::span<const CodedBool> script) {
        bools_.insert(bools_.end(), script.begin(), script.end());
    }

    // Encodes everything plus the marker and starts `d` on it.
    void Start(BoolDecoder& d) {
        for (uint32_t bit = 0; bit < 12; ++bit) Bool(static_cast<int>((kMarker >> bit) & 1u), 97);
        bytes_.assign(bools_.size() + 64, 0);  // a bool costs at most 8 bits
        BoolEncoder e{};
        StartBoolEncoder(e, bytes_);
        for (const CodedBool& b : bools_) {
            EncodeBool(e, b.bit, static_cast<uint32_t>(b.prob == kHalf ? 128 : b.prob));
        }
        StopBoolEncoder(e);
        bytes_.resize(e.position);
        StartBoolDecoder(d, bytes_.data(), bytes_.size());
        (void)DecodeBool(d, 128);
    }
    // True when the next bools are the marker.
    [[nodiscard]] static bool AtMarker(BoolDecoder& d) {
        uint32_t v = 0;
        for (uint32_t bit = 0; bit < 12; ++bit)
            v |= static_cast<uint32_t>(DecodeBool(d, 97)) << bit;
        return v == kMarker;
    }

  private:
    static constexpr uint32_t kMarker = 0xA5C;
    std::vector<CodedBool> bools_;
    std::vector<uint8_t> bytes_;
};

// Vector difference component -255..255 with the short (0..7) or long form.
inline void WriteVectorComponent(TestPartition& w, const ModeState& m, int component, int value) {
    const auto i = static_cast<size_t>(component);
    const int a = std::abs(value);
    if (a < 8) {
        const auto& t = m.vectorShortProbs[i];
        w.Bool(0, m.vectorFormProbs[i]);
        w.Bool(a >= 4, t[0]);
        if (a < 4) {
            w.Bool(a >= 2, t[1]);
            if (a < 2) {
                w.Bool(a, t[2]);
            } else {
                w.Bool(a - 2, t[3]);
            }
        } else {
            w.Bool(a >= 6, t[4]);
            if (a < 6) {
                w.Bool(a - 4, t[5]);
            } else {
                w.Bool(a - 6, t[6]);
            }
        }
    } else {
        const auto& b = m.vectorLongBitProbs[i];
        w.Bool(1, m.vectorFormProbs[i]);
        for (int k : {0, 1, 2, 7, 6, 5, 4}) w.Bool((a >> k) & 1, b[static_cast<size_t>(k)]);
        if (a & 0xF0) w.Bool((a >> 3) & 1, b[3]);
    }
    if (a != 0) w.Bool(value < 0, m.vectorSignProbs[i]);
}

inline void WriteVectorDifference(TestPartition& w, const ModeState& m, int dx, int dy) {
    WriteVectorComponent(w, m, 0, dx);
    WriteVectorComponent(w, m, 1, dy);
}

// Mode against the previous mode in a mode context; a repeat is coded as such.
inline void WriteMode(TestPartition& w, const ModeState& m, int context, CodingMode previous,
                      CodingMode mode) {
    const auto c = static_cast<size_t>(context);
    const auto j = static_cast<size_t>(previous);
    w.Bool(mode == previous, m.repeatProbs[c][j]);
    if (mode == previous) return;
    const auto& p = m.modeTreeProbs[c][j];
    switch (static_cast<int>(mode)) {
        case 0:
        case 2:
            w.Bool(0, p[0]), w.Bool(0, p[1]), w.Bool(mode == CodingMode::InterNewVectorLast, p[3]);
            break;
        case 3:
        case 4:
            w.Bool(0, p[0]), w.Bool(1, p[1]), w.Bool(mode == CodingMode::InterNearLast, p[4]);
            break;
        case 1:
        case 7:
            w.Bool(1, p[0]), w.Bool(0, p[2]), w.Bool(mode == CodingMode::InterFourVectors, p[5]);
            break;
        case 5:
        case 6:
            w.Bool(1, p[0]), w.Bool(1, p[2]), w.Bool(0, p[6]);
            w.Bool(mode == CodingMode::InterNewVectorGolden, p[7]);
            break;
        default:
            w.Bool(1, p[0]), w.Bool(1, p[2]), w.Bool(1, p[6]);
            w.Bool(mode == CodingMode::InterNearGolden, p[8]);
            break;
    }
}

// Weight delta of the mode probability updates. useLiteral codes a multiple of 4 as a 7-bit
// literal even where a shorter form exists.
inline void WriteWeightDelta(TestPartition& w, int delta, bool useLiteral = false) {
    w.Bool(delta != 0, 205);
    if (delta == 0) return;
    w.Half(delta < 0);
    const int a = std::abs(delta);
    if (!useLiteral && (a == 4 || a == 8)) {
        w.Bool(0, 171);
        w.Bool(a == 4, 83);
        return;
    }
    w.Bool(1, 171);
    if (useLiteral || a % 4 != 0 || a > 24 || a < 12) {
        w.Bool(1, 199);
        w.Literal(static_cast<uint32_t>(a / 4), 7);
        return;
    }
    w.Bool(0, 199);
    w.Bool(a == 12, 140);
    if (a == 12) return;
    w.Bool(a == 16, 125);
    if (a == 16) return;
    w.Bool(a == 20, 104);
}

}  // namespace kz9::mode_test
