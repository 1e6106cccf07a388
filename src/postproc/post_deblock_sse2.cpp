// Deblocking row kernels, the bounding-function builder and the light-deblocking edges on
// 128-bit registers: eight pixels of one block edge per register, as 16-bit lanes.

#include "postproc/post_simd.h"
#include "postproc/post_simd128.h"

namespace kz9 {

namespace {

// sign(d) * max(min(|d|, 2T - |d|), 0): the bounding function of limit T for |d| <= 2T's reach.
inline __m128i Bound(__m128i d, __m128i twoT) {
    const __m128i magnitude = AbsS16(d);
    const __m128i folded =
        _mm_max_epi16(_mm_min_epi16(magnitude, _mm_sub_epi16(twoT, magnitude)),
                      _mm_setzero_si128());
    const __m128i sign = _mm_srai_epi16(d, 15);
    return _mm_sub_epi16(_mm_xor_si128(folded, sign), sign);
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

// p4 + corr and p5 - corr of the bounded step, limited to pixel values.
inline void BoundedStep(__m128i* p, __m128i twoT) {
    const __m128i step = _mm_sub_epi16(p[5], p[4]);
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(step, step), step),
                                      _mm_add_epi16(_mm_sub_epi16(p[3], p[6]), Splat16(4)));
    const __m128i corr = Bound(_mm_srai_epi16(sum, 3), twoT);
    const __m128i zero = _mm_setzero_si128();
    const __m128i white = Splat16(255);
    p[4] = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(p[4], corr), zero), white);
    p[5] = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(p[5], corr), zero), white);
}

inline __m128i Shift3(__m128i window, __m128i centre) {
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(window, centre), Splat16(4)), 3);
}

struct V5Params {
    __m128i limit;  // L, limited to 0..1021 (activities are at most 1020)
    __m128i v;      // limited to 0..256 (differences are at most 255)
    __m128i twoT;
};

// Versions 5 and above: taps p[0..9] in, filtered p[1..8] out; the activities through a, b.
inline void FilterV5(__m128i* p, const V5Params& c, __m128i& a, __m128i& b) {
    a = _mm_add_epi16(_mm_add_epi16(AbsDiffU16(p[0], p[1]), AbsDiffU16(p[1], p[2])),
                      _mm_add_epi16(AbsDiffU16(p[2], p[3]), AbsDiffU16(p[3], p[4])));
    b = _mm_add_epi16(_mm_add_epi16(AbsDiffU16(p[5], p[6]), AbsDiffU16(p[6], p[7])),
                      _mm_add_epi16(AbsDiffU16(p[7], p[8]), AbsDiffU16(p[8], p[9])));
    const __m128i smooth =
        _mm_and_si128(_mm_and_si128(_mm_cmplt_epi16(a, c.limit), _mm_cmplt_epi16(b, c.limit)),
                      _mm_cmplt_epi16(AbsDiffU16(p[5], p[4]), c.v));
    // Sliding window of the seven taps around each position, ends repeating p0 and p9.
    __m128i w = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p[0], p[0]), p[0]),
                              _mm_add_epi16(_mm_add_epi16(p[1], p[2]), _mm_add_epi16(p[3], p[4])));
    __m128i s[9];
    s[1] = Shift3(w, p[1]);
    w = _mm_add_epi16(w, _mm_sub_epi16(p[5], p[0]));
    s[2] = Shift3(w, p[2]);
    w = _mm_add_epi16(w, _mm_sub_epi16(p[6], p[0]));
    s[3] = Shift3(w, p[3]);
    w = _mm_add_epi16(w, _mm_sub_epi16(p[7], p[0]));
    s[4] = Shift3(w, p[4]);
    w = _mm_add_epi16(w, _mm_sub_epi16(p[8], p[1]));
    s[5] = Shift3(w, p[5]);
    w = _mm_add_epi16(w, _mm_sub_epi16(p[9], p[2]));
    s[6] = Shift3(w, p[6]);
    w = _mm_add_epi16(w, _mm_sub_epi16(p[9], p[3]));
    s[7] = Shift3(w, p[7]);
    w = _mm_add_epi16(w, _mm_sub_epi16(p[9], p[4]));
    s[8] = Shift3(w, p[8]);
    BoundedStep(p, c.twoT);
#pragma GCC unroll 8
    for (int j = 1; j <= 8; ++j) p[j] = Select(smooth, s[j], p[j]);
}

// w^2 + x^2 + y^2 + z^2 - floor(S/2) ceil(S/2): always 0..65025, so exact modulo 2^16.
inline __m128i Activity4(__m128i w, __m128i x, __m128i y, __m128i z) {
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(w, x), _mm_add_epi16(y, z));
    const __m128i squares = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(w, w), _mm_mullo_epi16(x, x)),
                                          _mm_add_epi16(_mm_mullo_epi16(y, y), _mm_mullo_epi16(z, z)));
    const __m128i low = _mm_srli_epi16(sum, 1);
    const __m128i high = _mm_srli_epi16(_mm_add_epi16(sum, Splat16(1)), 1);
    return _mm_sub_epi16(squares, _mm_mullo_epi16(low, high));
}

inline int32_t SumU16(__m128i x) {
    const __m128i zero = _mm_setzero_si128();
    __m128i s = _mm_add_epi32(_mm_unpacklo_epi16(x, zero), _mm_unpackhi_epi16(x, zero));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

struct EarlyParams {
    __m128i v;               // limited to 0..256
    __m128i limitMinusOne;   // L - 1 limited to 0..65535, for the unsigned comparison
    __m128i smoothAllowed;   // all ones unless L <= 0
    __m128i twoT;
};

inline EarlyParams MakeEarlyParams(int32_t v, __m128i twoT) {
    const int64_t limit = (3 * static_cast<int64_t>(v) * v) >> 5;
    EarlyParams c;
    c.v = Splat16(ClampInt(v, 0, 256));
    c.limitMinusOne = _mm_set1_epi16(
        static_cast<int16_t>(static_cast<uint16_t>(limit < 1 ? 0 : limit > 65536 ? 65535 : limit - 1)));
    c.smoothAllowed = limit >= 1 ? _mm_set1_epi32(-1) : _mm_setzero_si128();
    c.twoT = twoT;
    return c;
}

inline __m128i Shift4(__m128i nine, __m128i five, __m128i centre) {
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(nine, five),
                                      _mm_add_epi16(_mm_add_epi16(centre, centre), Splat16(8)));
    return _mm_srli_epi16(sum, 4);
}

// Versions 0..4; `bounded` selects the versions 2..4 fallback.
template <bool bounded>
inline void FilterEarly(__m128i* p, const EarlyParams& c, __m128i& a, __m128i& b) {
    a = Activity4(p[1], p[2], p[3], p[4]);
    b = Activity4(p[5], p[6], p[7], p[8]);
    const __m128i zero = _mm_setzero_si128();
    const __m128i smooth = _mm_and_si128(
        _mm_and_si128(c.smoothAllowed,
                      _mm_and_si128(_mm_cmpeq_epi16(_mm_subs_epu16(a, c.limitMinusOne), zero),
                                    _mm_cmpeq_epi16(_mm_subs_epu16(b, c.limitMinusOne), zero))),
        _mm_cmplt_epi16(AbsDiffU16(p[5], p[4]), c.v));
    const __m128i q0 = Select(_mm_cmplt_epi16(AbsDiffU16(p[0], p[1]), c.v), p[0], p[1]);
    const __m128i q9 = Select(_mm_cmplt_epi16(AbsDiffU16(p[9], p[8]), c.v), p[9], p[8]);
    // Windows of nine and of five taps: (1,1,2,2,4,2,2,1,1) is their sum plus twice the centre.
    __m128i nine = _mm_add_epi16(
        _mm_slli_epi16(q0, 2),
        _mm_add_epi16(_mm_add_epi16(p[1], p[2]), _mm_add_epi16(_mm_add_epi16(p[3], p[4]), p[5])));
    __m128i five = _mm_add_epi16(_mm_add_epi16(q0, q0), _mm_add_epi16(_mm_add_epi16(p[1], p[2]), p[3]));
    __m128i s[9];
    s[1] = Shift4(nine, five, p[1]);
    nine = _mm_add_epi16(nine, _mm_sub_epi16(p[6], q0));
    five = _mm_add_epi16(five, _mm_sub_epi16(p[4], q0));
    s[2] = Shift4(nine, five, p[2]);
    nine = _mm_add_epi16(nine, _mm_sub_epi16(p[7], q0));
    five = _mm_add_epi16(five, _mm_sub_epi16(p[5], q0));
    s[3] = Shift4(nine, five, p[3]);
    nine = _mm_add_epi16(nine, _mm_sub_epi16(p[8], q0));
    five = _mm_add_epi16(five, _mm_sub_epi16(p[6], p[1]));
    s[4] = Shift4(nine, five, p[4]);
    nine = _mm_add_epi16(nine, _mm_sub_epi16(q9, q0));
    five = _mm_add_epi16(five, _mm_sub_epi16(p[7], p[2]));
    s[5] = Shift4(nine, five, p[5]);
    nine = _mm_add_epi16(nine, _mm_sub_epi16(q9, p[1]));
    five = _mm_add_epi16(five, _mm_sub_epi16(p[8], p[3]));
    s[6] = Shift4(nine, five, p[6]);
    nine = _mm_add_epi16(nine, _mm_sub_epi16(q9, p[2]));
    five = _mm_add_epi16(five, _mm_sub_epi16(q9, p[4]));
    s[7] = Shift4(nine, five, p[7]);
    nine = _mm_add_epi16(nine, _mm_sub_epi16(q9, p[3]));
    five = _mm_add_epi16(five, _mm_sub_epi16(q9, p[5]));
    s[8] = Shift4(nine, five, p[8]);
    if constexpr (bounded) BoundedStep(p, c.twoT);
#pragma GCC unroll 8
    for (int j = 1; j <= 8; ++j) p[j] = Select(smooth, s[j], p[j]);
}

// The traversal of one block row shared by every generation: the horizontal edge of every
// block, then the vertical edges of the row above in place. The vertical edges depend on each
// other through one pixel (p0 of an edge is p8 of the one before), so they run in order along
// the row with the eight lines of the row in the lanes, each block transposed once.
template <typename Edges>
inline void RowKernel(const DeblockRowArgs& args, const Edges& edges) {
    const ptrdiff_t s = args.stride;
    for (int k = 0; k < args.blocks; ++k) {
        const uint8_t* in = args.source + 8 * k;
        uint8_t* out = args.destination + 8 * k;
        __m128i p[10];
#pragma GCC unroll 10
        for (int j = 0; j < 10; ++j) p[j] = Widen(Load8(in + (j - 5) * s));
        edges.Horizontal(p, k);
#pragma GCC unroll 8
        for (int j = 1; j <= 8; ++j) Store8(out + (j - 5) * s, Narrow(p[j]));
    }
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

// Capped activities: packing saturates them to min(A, 255) and the byte sums add them up.
inline void AddCapped(__m128i a, __m128i b, int32_t& before, int32_t& after) {
    const __m128i sums = _mm_sad_epu8(_mm_packus_epi16(a, b), _mm_setzero_si128());
    before += _mm_cvtsi128_si32(sums);
    after += _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
}

struct EdgesV5 {
    const DeblockRowArgs& args;
    V5Params c;
    void Horizontal(__m128i* p, int k) const {
        __m128i a, b;
        FilterV5(p, c, a, b);
        AddCapped(a, b, args.activityPrevious[k], args.activityRow[k]);
    }
    void Vertical(__m128i* p, int k) const {
        __m128i a, b;
        FilterV5(p, c, a, b);
        AddCapped(a, b, args.activityPrevious[k - 1], args.activityPrevious[k]);
    }
};

template <bool bounded>
struct EdgesEarly {
    const DeblockRowArgs& args;
    __m128i twoT;
    void Horizontal(__m128i* p, int k) const {
        __m128i a, b;
        FilterEarly<bounded>(p, MakeEarlyParams(args.thresholds[args.quantizersRow[k]], twoT), a, b);
        args.activityPrevious[k] += SumU16(a);
        args.activityRow[k] += SumU16(b);
    }
    void Vertical(__m128i* p, int k) const {
        __m128i a, b;
        FilterEarly<bounded>(p, MakeEarlyParams(args.thresholds[args.quantizersPrevious[k]], twoT),
                             a, b);
        args.activityPrevious[k - 1] += SumU16(a);
        args.activityPrevious[k] += SumU16(b);
    }
};

// The bounding function looked up for eight differences -128..128; entries are saturated to
// 16 bits, which changes no clamped result.
inline __m128i LookUp(const int32_t* bounding, __m128i differences) {
    alignas(16) int16_t at[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(at), differences);
    const __m128i low =
        _mm_setr_epi32(bounding[at[0]], bounding[at[1]], bounding[at[2]], bounding[at[3]]);
    const __m128i high =
        _mm_setr_epi32(bounding[at[4]], bounding[at[5]], bounding[at[6]], bounding[at[7]]);
    return _mm_packs_epi32(low, high);
}

// The light edge filter on a0, a1 | a2, a3 across the edge, eight pixels along it.
inline void LightEdge(__m128i* a, const int32_t* bounding) {
    const __m128i one = Splat16(1);
    const __m128i textured = _mm_or_si128(_mm_cmpgt_epi16(AbsDiffU16(a[1], a[0]), one),
                                          _mm_cmpgt_epi16(AbsDiffU16(a[3], a[2]), one));
    const __m128i step = _mm_sub_epi16(a[2], a[1]);
    __m128i d = _mm_add_epi16(_mm_add_epi16(step, step), step);
    d = _mm_add_epi16(d, _mm_and_si128(textured, _mm_sub_epi16(a[0], a[3])));
    const __m128i corr = LookUp(bounding, _mm_srai_epi16(_mm_add_epi16(d, Splat16(4)), 3));
    const __m128i half = _mm_srai_epi16(corr, 1);
    a[1] = _mm_adds_epi16(a[1], corr);
    a[2] = _mm_subs_epi16(a[2], corr);
    a[0] = Select(textured, a[0], _mm_adds_epi16(a[0], half));
    a[3] = Select(textured, a[3], _mm_subs_epi16(a[3], half));
}

}  // namespace

void BuildBoundingFunction_sse2(int32_t* centre, int32_t limit) {
    // A limit of 256 or more passes every difference; a negative one none.
    const __m128i twoT = Splat16(2 * ClampInt(limit, 0, 256));
    const __m128i lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    for (int d = -256; d < 256; d += 8) {
        const __m128i f = Bound(_mm_add_epi16(Splat16(d), lanes), twoT);
        const __m128i sign = _mm_srai_epi16(f, 15);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(centre + d), _mm_unpacklo_epi16(f, sign));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(centre + d + 4), _mm_unpackhi_epi16(f, sign));
    }
}

void DeblockRowV5_sse2(const DeblockRowArgs& args) {
    const int limit = BoundingLimitOf(args.bounding);
    if (limit < 0) {
        DeblockRowV5_plain(args);
        return;
    }
    const int64_t flat = (3 * static_cast<int64_t>(args.threshold)) >> 2;
    const EdgesV5 edges{args,
                        {Splat16(static_cast<int>(flat < 0 ? 0 : flat > 1021 ? 1021 : flat)),
                         Splat16(ClampInt(args.threshold, 0, 256)), Splat16(2 * limit)}};
    RowKernel(args, edges);
}

void DeblockRowV2_sse2(const DeblockRowArgs& args) {
    const int limit = BoundingLimitOf(args.bounding);
    if (limit < 0) {
        DeblockRowV2_plain(args);
        return;
    }
    RowKernel(args, EdgesEarly<true>{args, Splat16(2 * limit)});
}

void DeblockRowV0_sse2(const DeblockRowArgs& args) {
    // Versions 0 and 1 never look at the bounding function.
    RowKernel(args, EdgesEarly<false>{args, _mm_setzero_si128()});
}

void LightDeblockHorizontal8_sse2(uint8_t* edge, int32_t stride, const int32_t* bounding) {
    const ptrdiff_t s = stride;
    __m128i a[4];
    for (int j = 0; j < 4; ++j) a[j] = Widen(Load8(edge + (j - 2) * s));
    LightEdge(a, bounding);
    for (int j = 0; j < 4; ++j) Store8(edge + (j - 2) * s, Narrow(a[j]));
}

void LightDeblockVertical8_sse2(uint8_t* edge, int32_t stride, const int32_t* bounding) {
    const ptrdiff_t s = stride;
    uint8_t* first = edge - 2;
    // Eight lines of four pixels into four columns of eight lanes.
    __m128i t[4];
    for (int i = 0; i < 4; ++i) {
        t[i] = _mm_unpacklo_epi8(Load4(first + 2 * i * s), Load4(first + (2 * i + 1) * s));
    }
    const __m128i u0 = _mm_unpacklo_epi16(t[0], t[1]);
    const __m128i u1 = _mm_unpacklo_epi16(t[2], t[3]);
    const __m128i columns01 = _mm_unpacklo_epi32(u0, u1);
    const __m128i columns23 = _mm_unpackhi_epi32(u0, u1);
    __m128i a[4] = {Widen(columns01), WidenHigh(columns01), Widen(columns23), WidenHigh(columns23)};
    LightEdge(a, bounding);
    const __m128i w01 = _mm_packus_epi16(a[0], a[1]);
    const __m128i w23 = _mm_packus_epi16(a[2], a[3]);
    const __m128i even = _mm_unpacklo_epi8(w01, w23);  // c0 c2 interleaved by line
    const __m128i odd = _mm_unpackhi_epi8(w01, w23);   // c1 c3
    __m128i lines[2] = {_mm_unpacklo_epi8(even, odd), _mm_unpackhi_epi8(even, odd)};
    for (int half = 0; half < 2; ++half) {
        __m128i v = lines[half];
        for (int i = 0; i < 4; ++i) {
            Store4(first + (4 * half + i) * s, v);
            v = _mm_srli_si128(v, 4);
        }
    }
}

}  // namespace kz9
