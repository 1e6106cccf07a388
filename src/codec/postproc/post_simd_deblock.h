#pragma once

// The deblocking row kernels' filters, written once for 128-bit registers and, in the files
// built for the 256-bit instruction set, for 256-bit ones too: eight or sixteen pixels of
// block edges per register as 16-bit lanes. Internal linkage throughout (see post_simd.h).

#include "postproc/post_routines.h"
#include "postproc/post_simd128.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

// The register types are template arguments here; their aliasing attribute does not matter
// for values held in records.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace kz9 {
namespace {

// The operations the filters use, by register width.
inline __m128i Add(__m128i a, __m128i b) {
    return _mm_add_epi16(a, b);
}
inline __m128i Sub(__m128i a, __m128i b) {
    return _mm_sub_epi16(a, b);
}
inline __m128i CmpLt(__m128i a, __m128i b) {
    return _mm_cmplt_epi16(a, b);
}
inline __m128i CmpEq(__m128i a, __m128i b) {
    return _mm_cmpeq_epi16(a, b);
}
inline __m128i And(__m128i a, __m128i b) {
    return _mm_and_si128(a, b);
}
inline __m128i Or(__m128i a, __m128i b) {
    return _mm_or_si128(a, b);
}
inline __m128i Xor(__m128i a, __m128i b) {
    return _mm_xor_si128(a, b);
}
inline __m128i AndNot(__m128i a, __m128i b) {
    return _mm_andnot_si128(a, b);
}
inline __m128i Min(__m128i a, __m128i b) {
    return _mm_min_epi16(a, b);
}
inline __m128i Max(__m128i a, __m128i b) {
    return _mm_max_epi16(a, b);
}
inline __m128i Mullo(__m128i a, __m128i b) {
    return _mm_mullo_epi16(a, b);
}
inline __m128i SubsU16(__m128i a, __m128i b) {
    return _mm_subs_epu16(a, b);
}
inline __m128i Srl(__m128i a, int n) {
    return _mm_srli_epi16(a, n);
}
inline __m128i Sra(__m128i a, int n) {
    return _mm_srai_epi16(a, n);
}
inline __m128i Sll(__m128i a, int n) {
    return _mm_slli_epi16(a, n);
}
template <typename V>
V Zero();
template <typename V>
V Splat(int value);
template <>
inline __m128i Zero<__m128i>() {
    return _mm_setzero_si128();
}
template <>
inline __m128i Splat<__m128i>(int value) {
    return Splat16(value);
}

#if defined(__AVX2__)
inline __m256i Add(__m256i a, __m256i b) {
    return _mm256_add_epi16(a, b);
}
inline __m256i Sub(__m256i a, __m256i b) {
    return _mm256_sub_epi16(a, b);
}
inline __m256i CmpLt(__m256i a, __m256i b) {
    return _mm256_cmpgt_epi16(b, a);
}
inline __m256i CmpEq(__m256i a, __m256i b) {
    return _mm256_cmpeq_epi16(a, b);
}
inline __m256i And(__m256i a, __m256i b) {
    return _mm256_and_si256(a, b);
}
inline __m256i Or(__m256i a, __m256i b) {
    return _mm256_or_si256(a, b);
}
inline __m256i Xor(__m256i a, __m256i b) {
    return _mm256_xor_si256(a, b);
}
inline __m256i AndNot(__m256i a, __m256i b) {
    return _mm256_andnot_si256(a, b);
}
inline __m256i Min(__m256i a, __m256i b) {
    return _mm256_min_epi16(a, b);
}
inline __m256i Max(__m256i a, __m256i b) {
    return _mm256_max_epi16(a, b);
}
inline __m256i Mullo(__m256i a, __m256i b) {
    return _mm256_mullo_epi16(a, b);
}
inline __m256i SubsU16(__m256i a, __m256i b) {
    return _mm256_subs_epu16(a, b);
}
inline __m256i Srl(__m256i a, int n) {
    return _mm256_srli_epi16(a, n);
}
inline __m256i Sra(__m256i a, int n) {
    return _mm256_srai_epi16(a, n);
}
inline __m256i Sll(__m256i a, int n) {
    return _mm256_slli_epi16(a, n);
}
inline __m256i AbsDiffU16(__m256i a, __m256i b) {
    return _mm256_or_si256(_mm256_subs_epu16(a, b), _mm256_subs_epu16(b, a));
}
inline __m256i AbsS16(__m256i a) {
    return _mm256_abs_epi16(a);
}
inline __m256i Select(__m256i mask, __m256i whenSet, __m256i otherwise) {
    return _mm256_blendv_epi8(otherwise, whenSet, mask);
}
template <>
inline __m256i Zero<__m256i>() {
    return _mm256_setzero_si256();
}
template <>
inline __m256i Splat<__m256i>(int value) {
    return _mm256_set1_epi16(static_cast<int16_t>(value));
}
#endif

// sign(d) * max(min(|d|, 2T - |d|), 0): the bounding function of limit T for |d| <= 2T's reach.
template <typename V>
inline V Bound(V d, V twoT) {
    const V magnitude = AbsS16(d);
    const V folded = Max(Min(magnitude, Sub(twoT, magnitude)), Zero<V>());
    const V sign = Sra(d, 15);
    return Sub(Xor(folded, sign), sign);
}

// p4 + corr and p5 - corr of the bounded step, limited to pixel values.
template <typename V>
inline void BoundedStep(V* p, V twoT) {
    const V step = Sub(p[5], p[4]);
    const V sum = Add(Add(Add(step, step), step), Add(Sub(p[3], p[6]), Splat<V>(4)));
    const V corr = Bound(Sra(sum, 3), twoT);
    const V zero = Zero<V>();
    const V white = Splat<V>(255);
    p[4] = Min(Max(Add(p[4], corr), zero), white);
    p[5] = Min(Max(Sub(p[5], corr), zero), white);
}

template <typename V>
inline V Shift3(V window, V centre) {
    return Srl(Add(Add(window, centre), Splat<V>(4)), 3);
}

template <typename V>
struct V5Params {
    V limit;  // L, limited to 0..1021 (activities are at most 1020)
    V v;      // limited to 0..256 (differences are at most 255)
    V twoT;
};

// Versions 5 and above: taps p[0..9] in, filtered p[1..8] out; the activities through a, b.
template <typename V>
[[gnu::always_inline]] inline void FilterV5(V* p, const V5Params<V>& c, V& a, V& b) {
    a = Add(Add(AbsDiffU16(p[0], p[1]), AbsDiffU16(p[1], p[2])),
            Add(AbsDiffU16(p[2], p[3]), AbsDiffU16(p[3], p[4])));
    b = Add(Add(AbsDiffU16(p[5], p[6]), AbsDiffU16(p[6], p[7])),
            Add(AbsDiffU16(p[7], p[8]), AbsDiffU16(p[8], p[9])));
    const V smooth =
        And(And(CmpLt(a, c.limit), CmpLt(b, c.limit)), CmpLt(AbsDiffU16(p[5], p[4]), c.v));
    // Sliding window of the seven taps around each position, ends repeating p0 and p9.
    V w = Add(Add(Add(p[0], p[0]), p[0]), Add(Add(p[1], p[2]), Add(p[3], p[4])));
    V s[9];
    s[1] = Shift3(w, p[1]);
    w = Add(w, Sub(p[5], p[0]));
    s[2] = Shift3(w, p[2]);
    w = Add(w, Sub(p[6], p[0]));
    s[3] = Shift3(w, p[3]);
    w = Add(w, Sub(p[7], p[0]));
    s[4] = Shift3(w, p[4]);
    w = Add(w, Sub(p[8], p[1]));
    s[5] = Shift3(w, p[5]);
    w = Add(w, Sub(p[9], p[2]));
    s[6] = Shift3(w, p[6]);
    w = Add(w, Sub(p[9], p[3]));
    s[7] = Shift3(w, p[7]);
    w = Add(w, Sub(p[9], p[4]));
    s[8] = Shift3(w, p[8]);
    BoundedStep(p, c.twoT);
#pragma GCC unroll 8
    for (int j = 1; j <= 8; ++j) p[j] = Select(smooth, s[j], p[j]);
}

// w^2 + x^2 + y^2 + z^2 - floor(S/2) ceil(S/2): always 0..65025, so exact modulo 2^16.
template <typename V>
inline V Activity4(V w, V x, V y, V z) {
    const V sum = Add(Add(w, x), Add(y, z));
    const V squares = Add(Add(Mullo(w, w), Mullo(x, x)), Add(Mullo(y, y), Mullo(z, z)));
    const V low = Srl(sum, 1);
    const V high = Srl(Add(sum, Splat<V>(1)), 1);
    return Sub(squares, Mullo(low, high));
}

template <typename V>
struct EarlyParams {
    V v;              // limited to 0..256
    V limitMinusOne;  // L - 1 limited to 0..65535, for the unsigned comparison
    V smoothAllowed;  // all ones unless L <= 0
    V twoT;
};

template <typename V>
inline V Shift4(V nine, V five, V centre) {
    const V sum = Add(Add(nine, five), Add(Add(centre, centre), Splat<V>(8)));
    return Srl(sum, 4);
}

// Versions 0..4; `bounded` selects the versions 2..4 fallback.
template <bool bounded, typename V>
inline void FilterEarly(V* p, const EarlyParams<V>& c, V& a, V& b) {
    a = Activity4(p[1], p[2], p[3], p[4]);
    b = Activity4(p[5], p[6], p[7], p[8]);
    const V zero = Zero<V>();
    const V smooth = And(And(c.smoothAllowed, And(CmpEq(SubsU16(a, c.limitMinusOne), zero),
                                                  CmpEq(SubsU16(b, c.limitMinusOne), zero))),
                         CmpLt(AbsDiffU16(p[5], p[4]), c.v));
    const V q0 = Select(CmpLt(AbsDiffU16(p[0], p[1]), c.v), p[0], p[1]);
    const V q9 = Select(CmpLt(AbsDiffU16(p[9], p[8]), c.v), p[9], p[8]);
    // Windows of nine and of five taps: (1,1,2,2,4,2,2,1,1) is their sum plus twice the centre.
    V nine = Add(Sll(q0, 2), Add(Add(p[1], p[2]), Add(Add(p[3], p[4]), p[5])));
    V five = Add(Add(q0, q0), Add(Add(p[1], p[2]), p[3]));
    V s[9];
    s[1] = Shift4(nine, five, p[1]);
    nine = Add(nine, Sub(p[6], q0));
    five = Add(five, Sub(p[4], q0));
    s[2] = Shift4(nine, five, p[2]);
    nine = Add(nine, Sub(p[7], q0));
    five = Add(five, Sub(p[5], q0));
    s[3] = Shift4(nine, five, p[3]);
    nine = Add(nine, Sub(p[8], q0));
    five = Add(five, Sub(p[6], p[1]));
    s[4] = Shift4(nine, five, p[4]);
    nine = Add(nine, Sub(q9, q0));
    five = Add(five, Sub(p[7], p[2]));
    s[5] = Shift4(nine, five, p[5]);
    nine = Add(nine, Sub(q9, p[1]));
    five = Add(five, Sub(p[8], p[3]));
    s[6] = Shift4(nine, five, p[6]);
    nine = Add(nine, Sub(q9, p[2]));
    five = Add(five, Sub(q9, p[4]));
    s[7] = Shift4(nine, five, p[7]);
    nine = Add(nine, Sub(q9, p[3]));
    five = Add(five, Sub(q9, p[5]));
    s[8] = Shift4(nine, five, p[8]);
    if constexpr (bounded) BoundedStep(p, c.twoT);
#pragma GCC unroll 8
    for (int j = 1; j <= 8; ++j) p[j] = Select(smooth, s[j], p[j]);
}

// The row kernels only look up differences -128..128 (a sum of at most 1024 in magnitude,
// shifted by 3). They compute the bounding function instead of reading it, so they first find
// the limit T the table was built with; a table that is not the bounding function of any T
// over that range gives -1 and the plain kernel runs.
int BoundingLimitOf(const int32_t* bounding) {
    int limit = 0;
    while (limit < 128 && bounding[limit + 1] == limit + 1) ++limit;
    const __m128i twoT = Splat16(2 * limit);
    const __m128i lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    __m128i mismatch = _mm_setzero_si128();
    for (int d = -128; d < 128; d += 8) {
        const __m128i expected = Bound(_mm_add_epi16(Splat16(d), lanes), twoT);
        // Saturation keeps an entry outside -32768..32767 from matching anything in range.
        const __m128i actual =
            _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bounding + d)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(bounding + d + 4)));
        mismatch = _mm_or_si128(mismatch, _mm_xor_si128(expected, actual));
    }
    const int last = 2 * limit - 128 > 0 ? 2 * limit - 128 : 0;
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(mismatch, _mm_setzero_si128())) != 0xFFFF ||
        bounding[128] != last) {
        return -1;
    }
    return limit;
}

// 8 lines of 8 pixels as 8 columns of 16-bit lanes (lane = line), and back.
inline void Transpose8x8(const __m128i* rows, __m128i* pairs) {
    const __m128i t0 = _mm_unpacklo_epi8(rows[0], rows[1]);
    const __m128i t1 = _mm_unpacklo_epi8(rows[2], rows[3]);
    const __m128i t2 = _mm_unpacklo_epi8(rows[4], rows[5]);
    const __m128i t3 = _mm_unpacklo_epi8(rows[6], rows[7]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1);
    const __m128i u1 = _mm_unpackhi_epi16(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3);
    const __m128i u3 = _mm_unpackhi_epi16(t2, t3);
    pairs[0] = _mm_unpacklo_epi32(u0, u2);
    pairs[1] = _mm_unpackhi_epi32(u0, u2);
    pairs[2] = _mm_unpacklo_epi32(u1, u3);
    pairs[3] = _mm_unpackhi_epi32(u1, u3);
}

inline void LoadColumns(const uint8_t* at, ptrdiff_t stride, __m128i* columns) {
    __m128i rows[8];
    for (int i = 0; i < 8; ++i) rows[i] = Load8(at + i * stride);
    __m128i pairs[4];
    Transpose8x8(rows, pairs);
    for (int i = 0; i < 4; ++i) {
        columns[2 * i] = Widen(pairs[i]);
        columns[2 * i + 1] = WidenHigh(pairs[i]);
    }
}

inline void StoreColumns(uint8_t* at, ptrdiff_t stride, const __m128i* columns) {
    __m128i rows[8];
    for (int i = 0; i < 4; ++i) {
        const __m128i both = _mm_packus_epi16(columns[2 * i], columns[2 * i + 1]);
        rows[2 * i] = both;
        rows[2 * i + 1] = _mm_srli_si128(both, 8);
    }
    __m128i pairs[4];
    Transpose8x8(rows, pairs);
    for (int i = 0; i < 4; ++i) {
        Store8(at + 2 * i * stride, pairs[i]);
        Store8(at + (2 * i + 1) * stride, _mm_srli_si128(pairs[i], 8));
    }
}

inline int32_t SumU16(__m128i x) {
    const __m128i zero = _mm_setzero_si128();
    __m128i s = _mm_add_epi32(_mm_unpacklo_epi16(x, zero), _mm_unpackhi_epi16(x, zero));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

inline EarlyParams<__m128i> MakeEarlyParams(int32_t v, __m128i twoT) {
    const int64_t limit = (3 * static_cast<int64_t>(v) * v) >> 5;
    EarlyParams<__m128i> c;
    c.v = Splat16(ClampInt(v, 0, 256));
    c.limitMinusOne =
        _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(limit < 1       ? 0
                                                                  : limit > 65536 ? 65535
                                                                                  : limit - 1)));
    c.smoothAllowed = limit >= 1 ? _mm_set1_epi32(-1) : _mm_setzero_si128();
    c.twoT = twoT;
    return c;
}

// The traversal of one block row shared by every generation: the horizontal edge of every
// block, then the vertical edges of the row above in place. The vertical edges depend on each
// other through one pixel (p0 of an edge is p8 of the one before), so they run in order along
// the row with the eight lines of the row in the lanes, each block transposed once.
template <typename Edges>
inline void HorizontalEdges(const DeblockRowArgs& args, const Edges& edges, int firstBlock) {
    const ptrdiff_t s = args.stride;
    for (int k = firstBlock; k < args.blocks; ++k) {
        const uint8_t* in = args.source + 8 * k;
        uint8_t* out = args.destination + 8 * k;
        __m128i p[10];
#pragma GCC unroll 10
        for (int j = 0; j < 10; ++j) p[j] = Widen(Load8(in + (j - 5) * s));
        edges.Horizontal(p, k);
#pragma GCC unroll 8
        for (int j = 1; j <= 8; ++j) Store8(out + (j - 5) * s, Narrow(p[j]));
    }
}

template <typename Edges>
inline void VerticalEdges(const DeblockRowArgs& args, const Edges& edges) {
    const ptrdiff_t s = args.stride;
    if (args.blocks < 2) return;
    uint8_t* above = args.destination - 8 * s;
    __m128i previous[8];
    __m128i current[8];
    LoadColumns(above, s, previous);
    for (int k = 1; k < args.blocks; ++k) {
        LoadColumns(above + 8 * k, s, current);
        __m128i p[10] = {previous[3], previous[4], previous[5], previous[6], previous[7],
                         current[0],  current[1],  current[2],  current[3],  current[4]};
        edges.Vertical(p, k);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            previous[4 + j] = p[1 + j];
            current[j] = p[5 + j];
        }
        StoreColumns(above + 8 * (k - 1), s, previous);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) previous[j] = current[j];
    }
    StoreColumns(above + 8 * (args.blocks - 1), s, previous);
}

template <typename Edges>
inline void RowKernel(const DeblockRowArgs& args, const Edges& edges) {
    HorizontalEdges(args, edges, 0);
    VerticalEdges(args, edges);
}

// Capped activities: packing saturates them to min(A, 255) and the byte sums add them up.
inline void AddCapped(__m128i a, __m128i b, int32_t& before, int32_t& after) {
    const __m128i sums = _mm_sad_epu8(_mm_packus_epi16(a, b), _mm_setzero_si128());
    before += _mm_cvtsi128_si32(sums);
    after += _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
}

struct EdgesV5 {
    const DeblockRowArgs& args;
    V5Params<__m128i> c;
    [[gnu::always_inline]] void Horizontal(__m128i* p, int k) const {
        __m128i a, b;
        FilterV5(p, c, a, b);
        AddCapped(a, b, args.activityPrevious[k], args.activityRow[k]);
    }
    [[gnu::always_inline]] void Vertical(__m128i* p, int k) const {
        __m128i a, b;
        FilterV5(p, c, a, b);
        AddCapped(a, b, args.activityPrevious[k - 1], args.activityPrevious[k]);
    }
};

struct LastRowEdgesV5 {
    V5Params<__m128i> c;
    [[gnu::always_inline]] void Vertical(__m128i* p, int) const {
        __m128i a, b;
        FilterV5(p, c, a, b);
    }
};

template <bool bounded>
struct EdgesEarly {
    const DeblockRowArgs& args;
    __m128i twoT;
    [[gnu::always_inline]] void Horizontal(__m128i* p, int k) const {
        __m128i a, b;
        FilterEarly<bounded>(p, MakeEarlyParams(args.thresholds[args.quantizersRow[k]], twoT), a,
                             b);
        args.activityPrevious[k] += SumU16(a);
        args.activityRow[k] += SumU16(b);
    }
    [[gnu::always_inline]] void Vertical(__m128i* p, int k) const {
        __m128i a, b;
        FilterEarly<bounded>(p, MakeEarlyParams(args.thresholds[args.quantizersPrevious[k]], twoT),
                             a, b);
        args.activityPrevious[k - 1] += SumU16(a);
        args.activityPrevious[k] += SumU16(b);
    }
};

}  // namespace
}  // namespace kz9

#pragma GCC diagnostic pop
