/*
 * Checks the encoder's motion search mainly by planting: a reference plane is drawn from a content
 * function, part of the source is overwritten with that reference as seen through a chosen vector,
 * and the search has to return that vector with zero error. Scene owns the planes, source, tables
 * and vector costs, and Search() wraps them in a MotionSearch that points back into it. Other
 * tests swap the SAD slots for fakes that answer from a function of the vector and log their calls
 * in one shared FakeLandscape, so that visiting order, ties and limits can be compared exactly.
 * The rest compare prediction errors with the decoder's own prediction, push searches to the plane
 * edges, and require equal results from the plain and fastest routine tables.
 */
#include "encoder/motion_search.h"
#include "decoder/codec_routines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "decoder/decoder_instance.h"
#include "decoder/frame_header.h"
#include "decoder/reconstruct.h"
#include "dsp/common_routines.h"
#include "encoder/encoder_routines.h"
#include "frame/yuv_frame.h"
#include "support/checkasm.h"

namespace kz9 {
namespace {

// Components are quarter pixels, so Quarter(5, -7) is 1.25 pixels right and 1.75 up, and Whole(3,
// -5) is the vector (12, -20). The casts narrow to 16 bits, so arguments must fit int16_t.
constexpr MotionVector Quarter(int x, int y) {
    return {static_cast<int16_t>(x), static_cast<int16_t>(y)};
}
constexpr MotionVector Whole(int x, int y) {
    return Quarter(4 * x, 4 * y);
}

std::string Describe(MotionVector v) {
    return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ")";
}

// --- Content, by plane coordinates (the whole plane, border included, is drawn).

using Content = std::function<int(int x, int y)>;

// Three broad waves 60 degrees apart.
int Waves(int x, int y) {
    constexpr double kPi = 3.14159265358979;
    // Each wave repeats every 56 pixels, so the picture slopes smoothly over the distances a
    // search walks.
    constexpr double k = 2 * kPi / 56;
    double sum = 0;
    for (int i = 0; i < 3; ++i) {
        const double a = kPi / 3 * i + 0.2;
        sum += std::cos(k * (std::cos(a) * x + std::sin(a) * y) + 1.3 * i);
    }
    // Three cosines scaled by 40 stay within 128 - 120 and 128 + 120, so values lie in 8..248 and
    // Pixel never has to clip them.
    return 128 + static_cast<int>(std::lround(40 * sum));
}

// Independent values per pixel: only the matching position has a small SAD.
int Noise(int x, int y) {
    // The value is a hash of the coordinates alone, so it does not depend on drawing order and
    // repeats on each run. The products are meant to wrap, which unsigned arithmetic defines.
    uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return static_cast<int>(h & 0xFF);
}

// The noise adds between -32 and 31, so a wave trough of 8 can fall to -24. Pixel clips such
// values when they are stored.
int Textured(int x, int y) {
    return Waves(x, y) + (Noise(x, y) - 128) / 4;
}

// Round features on a flat ground, each where a block sees it through the vector planted for
// it. Around a match the SAD then grows alike in every direction, which is what the step and
// diamond searches, walking one level at a time, rely on; with `texture` the ground carries
// fine noise as well (every position but the match gains a similar error).
struct Feature {
    // In quarter pixels, like any MotionVector, while the position, size and sigma are in whole
    // pixels.
    MotionVector planted;
    int x;  // picture position and size of the block that is to find it
    int y;
    int size;
    // The spread of the bump decides how far from the match the SAD still slopes toward it.
    // Searches that start farther away need a wider one: 5 serves for 7 pixels of travel, while
    // the tests that go to 15 and to 31 pixels use 7 and 9.
    double sigma;
    double height = 180;
};

Content FeaturesOf(std::vector<Feature> features, bool texture) {
    // The returned function owns its list of features, so it stays usable after the caller's
    // vector is gone.
    return [features = std::move(features), texture](int x, int y) {
        double value = 50;
        for (const Feature& f : features) {
            // For a macroblock in column 3 with a planted x of 12 quarter pixels this gives
            // kLumaBorder + 48 + 7.5 + 3. Dividing by 4.0 and not by 4 keeps the quarter-pixel
            // part, without which the bump would sit off the planted position.
            const double cx = kLumaBorder + f.x + (f.size - 1) / 2.0 + f.planted.x / 4.0;
            const double cy = kLumaBorder + f.y + (f.size - 1) / 2.0 + f.planted.y / 4.0;
            const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            // Bumps add up, so features planted close together blend and pull each other's
            // minimum. The callers keep them apart for that reason.
            value += f.height * std::exp(-r2 / (2 * f.sigma * f.sigma));
        }
        return static_cast<int>(std::lround(value)) + (texture ? (Noise(x, y) - 128) / 4 : 0);
    };
}

// One feature for picture macroblock (row, column).
Content MacroblockFeature(MotionVector planted, int row, int column, bool texture = false,
                          double sigma = 5) {
    return FeaturesOf({{planted, 16 * column, 16 * row, 16, sigma}}, texture);
}

// Values are clipped because a bare cast would wrap: a feature peak of 50 + 180 with 31 of noise
// is 261, which would be stored as a dark 5 in the middle of a bright spot.
uint8_t Pixel(int v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// A vector cost that grows with the difference, roughly as coding it does (1/64 bit).
VectorCostRows GrowingCosts() {
    VectorCostRows costs{};
    for (int component = 0; component < 2; ++component)
        for (int d = -255; d <= 255; ++d) {
            // Each halving of the difference adds two bits: d = 0 costs 1 bit (64), d = 1 costs 3
            // bits (192), d = 8 takes four halvings and costs 9 bits (576). The sign makes no
            // difference, and component 1 costs 16 more, so that swapped components would show.
            int bits = 1;
            for (int m = std::abs(d); m > 0; m >>= 1) bits += 2;
            // Differences run from -255 to 255, so the offset of 255 maps them to entries 0..510.
            costs[static_cast<size_t>(component)][static_cast<size_t>(d + 255)] =
                static_cast<uint32_t>(64 * bits + 16 * component);
        }
    return costs;
}

struct Tables {
    EncoderRoutines encoder{};
    CommonRoutines common{};
};

Tables PlainTables() {
    Tables t;
    InitEncoderRoutines(t.encoder, ProcessorFeatures{}, SimdLevel::kPlain);
    InitCommonRoutines(t.common, ProcessorFeatures{}, SimdLevel::kPlain);
    return t;
}

Tables FastestTables() {
    Tables t;
    // The feature flags are all set here, so the level reported by the test support is the one
    // input that can vary between machines.
    const ProcessorFeatures all{true, true, true};
    InitEncoderRoutines(t.encoder, all, kz9test::MachineLevel());
    InitCommonRoutines(t.common, all, kz9test::MachineLevel());
    return t;
}

// A picture with its two luma references, every buffer exactly as large as it must be, so
// that the sanitizer catches any read outside a reference plane or the source.
struct Scene {
    int width;
    int height;
    // The stride and row count have to be declared before the planes: members are initialised in
    // declaration order, and the plane sizes are computed from them.
    int stride;
    int rows;
    std::vector<uint8_t> last;
    std::vector<uint8_t> golden;
    std::vector<uint8_t> source;
    // Scenes start with the plain routines. A test that wants others replaces this table, and
    // searches see the change because they hold a pointer to it.
    Tables routines = PlainTables();
    SearchTables tables;
    SearchConfiguration configuration;
    // With all costs zero a candidate's cost is its bare SAD, so a predictor influences nothing
    // but the step at which a search starts. Tests about vector pricing fill this in.
    VectorCostRows costs{};

    Scene(int w, int h)
        : width(w),
          height(h),
          stride(w + 2 * kLumaBorder),
          rows(h + 2 * kLumaBorder),
          last(static_cast<size_t>(stride * rows)),
          golden(static_cast<size_t>(stride * rows)),
          source(static_cast<size_t>(w * h)) {
        // The tables depend on the reference stride and do not fit a plane of another stride. The
        // call also fills the configuration, so tests change search functions after construction.
        BuildSearchTables(tables, configuration, stride);
    }

    // The content function receives plane coordinates, so (0, 0) is the outer corner of the border
    // and picture position (0, 0) is drawn from (kLumaBorder, kLumaBorder).
    void Draw(std::vector<uint8_t>& plane, const Content& f) {
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < stride; ++x)
                plane[static_cast<size_t>(y * stride + x)] = Pixel(f(x, y));
    }
    // Here the coordinates count from the picture corner, with no border added. The same content
    // drawn into source and reference is therefore displaced by the border; a known match has to
    // be planted.
    void DrawSource(const Content& f) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                source[static_cast<size_t>(y * width + x)] = Pixel(f(x, y));
    }

    // The reference seen at quarter-pixel vector v from picture position (x, y): the bilinear
    // interpolation at the true position, computed directly.
    int Seen(const std::vector<uint8_t>& plane, MotionVector v, int x, int y) const {
        // Division rounds toward minus infinity so that the fraction stays in 0..3 for negative
        // vectors. For -9 it gives -3, leaving a fraction of -9 + 12 = 3; plain division would
        // give -2 and a fraction of -1, hence a negative weight.
        const auto floorDiv = [](int a) { return a >= 0 ? a / 4 : -((-a + 3) / 4); };
        const int x0 = floorDiv(v.x);
        const int y0 = floorDiv(v.y);
        const int fx = v.x - 4 * x0;
        const int fy = v.y - 4 * y0;
        // The row and column are offsets from the picture position, and the border is added here.
        // They may be negative or exceed the picture as long as they stay inside the bordered
        // plane.
        const auto at = [&](int r, int c) {
            return static_cast<int>(
                plane[static_cast<size_t>((kLumaBorder + y + r) * stride + kLumaBorder + x + c)]);
        };
        const auto horizontal = [&](int r) {
            // The two weights sum to 128, so adding 64 and shifting by 7 rounds to nearest. A
            // fraction of 3 weighs the left pixel 32 and the right one 96. The right neighbour is
            // read even when its weight is zero, so the plane must hold one more column than the
            // block covers.
            return (at(r + y0, x0) * (128 - 32 * fx) + at(r + y0, x0 + 1) * 32 * fx + 64) >> 7;
        };
        // The vertical pass works on horizontally filtered values that are already rounded to
        // integers. Doing it in the other order, or rounding once at the end, could differ by one
        // and spoil the exact zero errors the tests expect.
        return (horizontal(0) * (128 - 32 * fy) + horizontal(1) * 32 * fy + 64) >> 7;
    }

    // Source lines y0, y0 + lineStep, ... (`lines` of them), columns x0..x0 + w - 1, become the
    // reference seen at v.
    void Plant(const std::vector<uint8_t>& plane, MotionVector v, int x0, int y0, int w, int lines,
               int lineStep = 1) {
        for (int i = 0; i < lines; ++i) {
            // With a line step of 2 this fills one field of a macroblock: from y0 it writes lines
            // y0, y0 + 2 and so on, leaving the lines between them untouched.
            const int y = y0 + i * lineStep;
            for (int x = x0; x < x0 + w; ++x)
                source[static_cast<size_t>(y * width + x)] = Pixel(Seen(plane, v, x, y));
        }
    }
    // The reference must already be drawn, since its pixels are read here, and DrawSource must
    // come earlier, since it would overwrite the planted pixels.
    void PlantMacroblock(const std::vector<uint8_t>& plane, MotionVector v, int row, int column) {
        Plant(plane, v, 16 * column, 16 * row, 16, 16);
    }

    // The result points into this scene, which must outlive it. Pixels and costs changed later are
    // seen by an existing search, but the configuration is copied, so a changed search function
    // takes effect only in a search obtained afterwards.
    [[nodiscard]] MotionSearch Search() const {
        MotionSearch s;
        s.encoder = &routines.encoder;
        s.common = &routines.common;
        s.tables = &tables;
        s.configuration = configuration;
        s.vectorCosts = &costs;
        s.source = source.data();
        s.sourceStride = width;
        s.references = {ReferencePlane{last.data(), stride, rows},
                        ReferencePlane{golden.data(), stride, rows}};
        // The width also steers the search range: at 480 and above the searches reach farther. A
        // test can override it without building a wider scene.
        s.codedWidth = width;
        return s;
    }
};

// --- A fake measure: the SAD slots answer from a landscape over the candidate vector and
// record every call, so that order, ties and limits can be checked exactly.

struct Call {
    MotionVector vector;
    uint32_t limit;
};

struct FakeLandscape {
    // Candidate pointers are turned back into vectors by their distance from this address, so it
    // must belong to the same block or macroblock that is being searched.
    const uint8_t* zero = nullptr;  // the reference at the zero vector
    int stride = 0;
    std::function<uint32_t(MotionVector)> sad;
    std::vector<Call> calls;

    // Whole pixels and direction of a pointer difference within the plane.
    [[nodiscard]] std::array<int, 2> Split(ptrdiff_t d) const {
        // A step to the left makes the distance smaller than a whole number of rows, so half a
        // stride is added to round to the nearest row. The 100 extra rows keep the dividend
        // positive, as division truncates toward zero. With a stride of 128, (-3, -2) is -259;
        // (-259 + 64 + 12800) / 128 is 98, so y = -2 and x = -259 + 256 = -3. It holds for x
        // within half a stride.
        const ptrdiff_t y = (d + stride / 2 + 100 * static_cast<ptrdiff_t>(stride)) / stride - 100;
        return {static_cast<int>(d - y * stride), static_cast<int>(y)};
    }
};

FakeLandscape& Fake() {
    // The routine slots are plain functions without room for state, so the landscape is shared by
    // the whole process. Only one FakeScene can be in use at a time.
    static FakeLandscape fake;
    return fake;
}

uint32_t Record(MotionVector v, uint32_t limit) {
    // The call is logged before it is answered, in the order the search makes it. The limit is
    // stored only for checking: the fake returns the full value even when it exceeds the limit.
    Fake().calls.push_back({v, limit});
    return Fake().sad(v);
}

uint32_t FakeSadBlock(const uint8_t*, int, const uint8_t* reference, int, uint32_t start,
                      uint32_t limit) {
    const auto d = Fake().Split(reference - Fake().zero);
    // The start value is added to the result, as the slot measures on top of a sum it is given.
    // The log records the vector and limit, not the start.
    return start + Record(Whole(d[0], d[1]), limit);
}

uint32_t FakeSadMacroblock(const uint8_t*, int, const uint8_t* reference, int) {
    const auto d = Fake().Split(reference - Fake().zero);
    // This slot takes no limit, so the largest value is logged in its place to keep one record
    // type.
    return Record(Whole(d[0], d[1]), UINT32_MAX);
}

uint32_t FakeSubpixelSad(const uint8_t*, int, const uint8_t* p1, const uint8_t* p2, int, int fx,
                         int fy, uint32_t limit) {
    const auto whole = Fake().Split(p1 - Fake().zero);
    // The second pointer is the neighbour blended with the first; its offset from the first tells
    // on which side of the whole position the fraction lies, separately for each axis.
    const auto direction = Fake().Split(p2 - p1);
    // The quarter-pixel component from its truncated whole part, fraction and direction.
    const auto component = [](int ix, int f, int dir) {
        // Fractions arrive in eighths, so halving gives quarters. For +5 the whole part is 1, the
        // fraction 2 and the direction positive: 4 + 1 = 5. For -5 the whole part is -1, the
        // fraction 6 and the direction negative: -4 - (4 - 3) = -5. With no fraction the direction
        // does not matter.
        if (f == 0) return 4 * ix;
        return dir > 0 ? 4 * ix + f / 2 : 4 * ix - (4 - f / 2);
    };
    return Record(
        Quarter(component(whole[0], fx, direction[0]), component(whole[1], fy, direction[1])),
        limit);
}

// A scene whose searches measure the fake landscape (block areas or whole macroblocks).
struct FakeScene : Scene {
    explicit FakeScene(int w = 64, int h = 64) : Scene(w, h) {
        // Replacing the slots in the scene's own table is enough, because Search() hands out a
        // pointer to it. The real pixels then no longer affect these measures.
        routines.encoder.sadBlock = FakeSadBlock;
        routines.encoder.sadMacroblock = FakeSadMacroblock;
        routines.encoder.subpixelSad = FakeSubpixelSad;
        // Clears what an earlier test left behind, including its callback. Watch must run before
        // any search of this scene, as until then there is no function to answer with.
        Fake() = FakeLandscape{};
    }
    // Call this before each search to be checked: it sets the origin and stride for decoding
    // pointers and empties the log. The callback may capture test variables by reference, so it
    // must not be used once they are gone.
    void Watch(const SearchArea& area, std::function<uint32_t(MotionVector)> sad) {
        Fake().zero = area.reference;
        Fake().stride = area.referenceStride;
        Fake().sad = std::move(sad);
        Fake().calls.clear();
    }
};

std::vector<MotionVector> Vectors(const std::vector<Call>& calls) {
    std::vector<MotionVector> v;
    for (const Call& c : calls) v.push_back(c.vector);
    return v;
}

// The points of a pattern around a centre at a step, in table order.
std::vector<MotionVector> Ring(MotionVector centre, int step, bool diamond) {
    // The order is part of what is tested, since the earliest of equal candidates wins. The eight
    // points go row by row from the top left, and the diamond goes up, left, right, down.
    static constexpr int kStep[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0},
                                        {1, 0},   {-1, 1}, {0, 1},  {1, 1}};
    static constexpr int kDiamond[4][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
    std::vector<MotionVector> ring;
    const int count = diamond ? 4 : 8;
    for (int i = 0; i < count; ++i) {
        const int* d = diamond ? kDiamond[i] : kStep[i];
        // The step is in quarter pixels, so a level of 4 full pixels passes 16.
        ring.push_back(Quarter(centre.x + d[0] * step, centre.y + d[1] * step));
    }
    return ring;
}

// ---------------------------------------------------------------------------------------------

TEST(MotionSearchTest, VectorCostIsPricedAgainstThePredictor) {
    VectorCostRows costs{};
    // Entries hold their own index, with 1000 added for the second component, so a sum reveals
    // which entries were read. Differences (6, -5) read 261 and 1250. Differences (327, -327) are
    // limited to (255, -255) and read 510 and 1000.
    for (size_t i = 0; i < costs[0].size(); ++i) {
        costs[0][i] = static_cast<uint32_t>(i);
        costs[1][i] = static_cast<uint32_t>(1000 + i);
    }
    // Component 0 prices the horizontal difference, component 1 the vertical one.
    EXPECT_EQ(VectorCost(costs, Quarter(10, -3), Quarter(4, 2)), (255 + 6) + (1000 + 255 - 5));
    // Differences beyond the coded range are priced at its ends.
    EXPECT_EQ(VectorCost(costs, Quarter(127, -127), Quarter(-200, 200)), 510 + 1000 + 0);

    struct Case {
        uint32_t error;
        uint32_t vc;
        uint32_t expected;
    };
    // The expected price is s + (vc * s >> 14) with s = error + vc / 4. For 1000 and 400, s is
    // 1100 and 440000 >> 14 is 26, giving 1126. In the last case s wraps in 32 bits to 256, the
    // product is 2048 * 256, and the price is 256 + 32 = 288, which fixes modular arithmetic as
    // the expected behaviour.
    const Case kCases[] = {
        {1000, 0, 1000},
        {0, 3, 0},                               // vc / 4 truncates
        {1000, 400, 1100 + (400 * 1100 >> 14)},  // 1126
        {65280, 4000, 66280 + (4000u * 66280u >> 14)},
        {0xFFFFFF00u, 0x800u, (0xFFFFFF00u + 0x200u) + ((0x800u * (0xFFFFFF00u + 0x200u)) >> 14)},
    };
    for (const Case& c : kCases) EXPECT_EQ(PriceSearchCost(c.error, c.vc), c.expected);
}

// What a reference shows around a planted displacement.
enum class Ground { kFeature, kTexturedFeature, kWideFeature, kWaves, kTextured, kNoise };

// The row and column place the feature where the searching macroblock sees it through the planted
// vector. The wave, textured and noise grounds ignore them and have no special spot, so there the
// match comes from planting alone.
Content GroundFor(Ground ground, MotionVector planted, int row, int column) {
    switch (ground) {
        case Ground::kFeature:
            return MacroblockFeature(planted, row, column);
        case Ground::kTexturedFeature:
            return MacroblockFeature(planted, row, column, true);
        case Ground::kWideFeature:
            return MacroblockFeature(planted, row, column, false, 7);
        case Ground::kWaves:
            return Waves;
        case Ground::kTextured:
            return Textured;
        // Leaves the switch so that the last return covers this case and the function returns a
        // value on each path.
        case Ground::kNoise:
            break;
    }
    return Noise;
}

TEST(MotionSearchTest, FindsPlantedWholePixelDisplacements) {
    struct Case {
        const char* name;
        // Each search is given only distances it can cover. Steps 4, 2 and 1 add up to 7 pixels
        // per axis, a start at 8 makes that 15, and the full window at this width is also 15.
        FullPixelSearchFn search;
        Ground ground;
        MotionVector planted;
        // The vector costs are zero here, so the predictor only selects the starting step.
        // Components of 15 quarter pixels still start at 4, while 16 starts at 8.
        MotionVector predictor;
    };
    const Case kCases[] = {
        {"step", StepSearch, Ground::kFeature, Whole(3, -5), {}},
        {"step", StepSearch, Ground::kFeature, Whole(-7, 6), {}},
        {"step", StepSearch, Ground::kFeature, Whole(7, 7), Quarter(-15, 15)},
        // A distant predictor starts at step 8 and reaches 15 pixels.
        {"step from 8", StepSearch, Ground::kWideFeature, Whole(12, -9), Whole(12, -9)},
        {"step from 8", StepSearch, Ground::kWideFeature, Whole(-15, -15), Quarter(16, 0)},
        {"step, textured", StepSearch, Ground::kTexturedFeature, Whole(5, 2), {}},
        {"step, textured", StepSearch, Ground::kTexturedFeature, Whole(-6, -4), {}},
        // The diamond moves along one axis per level.
        {"diamond", DiamondSearch, Ground::kFeature, Whole(0, -3), {}},
        {"diamond", DiamondSearch, Ground::kFeature, Whole(5, 2), {}},
        {"diamond", DiamondSearch, Ground::kTexturedFeature, Whole(-6, 1), {}},
        {"full", FullSearch, Ground::kWaves, Whole(-15, 14), {}},
        {"full, textured", FullSearch, Ground::kTextured, Whole(9, -13), {}},
        {"full, noise", FullSearch, Ground::kNoise, Whole(15, 15), {}},
        {"full, noise", FullSearch, Ground::kNoise, Whole(-11, 0), Whole(4, 4)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " " + Describe(c.planted));
        Scene scene(96, 96);
        scene.Draw(scene.last, GroundFor(c.ground, c.planted, 2, 3));
        // The rest of the source is noise, so the planted macroblock is the only part of it that
        // matches the reference.
        scene.DrawSource(Noise);
        scene.PlantMacroblock(scene.last, c.planted, 2, 3);
        scene.configuration.fullPixelSearch = c.search;
        const VectorChoice choice = SearchMacroblockVector(
            scene.Search(), CodingMode::InterNewVectorLast, {2, 3, false}, c.predictor);
        EXPECT_EQ(choice.vector, c.planted);
        // A zero error shows that the measured prediction is the planted macroblock, beyond the
        // vector merely having the right numbers.
        EXPECT_EQ(choice.error, 0u);
    }
}

TEST(MotionSearchTest, RefinementFindsPlantedHalfAndQuarterPixelDisplacements) {
    // The half-pixel pass adds up to 2 quarter pixels per axis and the quarter-pixel pass 1 more.
    // With 7 whole pixels that gives 28 + 2 + 1 = 31, the limit the step search is held to below.
    // The last vector, near 15 pixels, is therefore tried by the full search alone.
    const MotionVector kPlanted[] = {Quarter(2, 0),  Quarter(0, -2),   Quarter(-6, 10),
                                     Quarter(5, -7), Quarter(-3, -1),  Quarter(13, 11),
                                     Quarter(-1, 1), Quarter(-25, 18), Quarter(59, -61)};
    struct Setting {
        const char* name;
        FullPixelSearchFn search;
        Ground ground;
    };
    const Setting kSettings[] = {{"step", StepSearch, Ground::kFeature},
                                 {"step, textured", StepSearch, Ground::kTexturedFeature},
                                 {"full", FullSearch, Ground::kFeature},
                                 {"full, textured", FullSearch, Ground::kTextured}};
    for (const Setting& setting : kSettings)
        for (const MotionVector planted : kPlanted) {
            // From the zero predictor the step search reaches 7 pixels and three quarters.
            if (setting.search == StepSearch &&
                std::max(std::abs(planted.x), std::abs(planted.y)) > 31)
                continue;
            SCOPED_TRACE(std::string(setting.name) + " " + Describe(planted));
            Scene scene(96, 96);
            scene.Draw(scene.last, GroundFor(setting.ground, planted, 1, 2));
            scene.DrawSource(Noise);
            // The planted pixels come from the same rounded interpolation the error measure is
            // expected to use, which is why fractional vectors can still reach an error of exactly
            // zero.
            scene.PlantMacroblock(scene.last, planted, 1, 2);
            scene.configuration.fullPixelSearch = setting.search;
            const VectorChoice choice = SearchMacroblockVector(
                scene.Search(), CodingMode::InterNewVectorLast, {1, 2, false}, {});
            EXPECT_EQ(choice.vector, planted);
            EXPECT_EQ(choice.error, 0u);
        }
}

TEST(MotionSearchTest, StepAndDiamondVisitTheirPatternsInOrderAndKeepTheEarliestOfEqualCosts) {
    struct Case {
        const char* name;
        FullPixelSearchFn search;
        bool diamond;
        // Every candidate but the zero vector measures `around`; the zero vector `centre`.
        uint32_t centre;
        uint32_t around;
        MotionVector expected;
    };
    const Case kCases[] = {
        // Equal costs everywhere: the centre wins at every level.
        {"step, flat", StepSearch, false, 100, 100, {}},
        {"diamond, flat", DiamondSearch, true, 100, 100, {}},
        // Everything cheaper than the centre and equal: the first point of each level wins,
        // and the next level is centred there.
        {"step, hollow", StepSearch, false, 100, 50, Quarter(-16, -16)},
        {"diamond, hollow", DiamondSearch, true, 100, 50, Quarter(0, -16)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeScene scene;
        scene.configuration.fullPixelSearch = c.search;
        const MotionSearch search = scene.Search();
        // The macroblock (1, 1) and zero predictor give a start step of 4 pixels. The area also
        // supplies the pointer from which the fake decodes candidates.
        const SearchArea area = MacroblockSearchArea(search, ReferenceFrame::kLast, {1, 1}, {});
        scene.Watch(area,
                    [&](MotionVector v) { return v == MotionVector{} ? c.centre : c.around; });
        const SearchResult r = c.search(search, area);
        EXPECT_EQ(r.vector, c.expected);
        // The cost equals the landscape value because the vector costs are zero.
        EXPECT_EQ(r.cost, c.expected == MotionVector{} ? c.centre : c.around);

        // Zero predictor: steps 4, 2, 1 around the best of the level before.
        std::vector<MotionVector> order = {MotionVector{}};
        MotionVector centre{};
        // In quarter pixels, so 4, 2 and 1 full pixels. The centre is measured once at the start
        // and not again per level: the log must hold 1 + 3 * 8 entries for the step pattern and 1
        // + 3 * 4 for the diamond.
        for (int step : {16, 8, 4}) {
            const std::vector<MotionVector> ring = Ring(centre, step, c.diamond);
            order.insert(order.end(), ring.begin(), ring.end());
            // Only the first level improves on the centre; equal costs after it do not move.
            if (c.around < c.centre && step == 16) centre = ring.front();
        }
        EXPECT_EQ(Vectors(Fake().calls), order);
    }
}

TEST(MotionSearchTest, StepSearchMovesOnlyOnStrictlyLowerCostAndLimitsBlockSadsByTheBest) {
    FakeScene scene;
    const MotionSearch search = scene.Search();
    // A single block is searched here because its SAD slot receives a limit, which the macroblock
    // slot does not.
    const SearchArea area = BlockSearchArea(search, {1, 1}, 3, {});
    // Two minima of equal cost at level 1 (step 4): the earlier in table order, (4, -4), wins;
    // at step 2 a strictly better point beside it.
    const auto sad = [](MotionVector v) -> uint32_t {
        // Both points lie in the first ring, (4, -4) third and (-4, 4) sixth. The next level is
        // centred on the first of them, so (6, -4) is within its reach at step 2. Had the later
        // one won, the search would never get there.
        if (v == Whole(4, -4) || v == Whole(-4, 4)) return 40;
        if (v == Whole(6, -4)) return 39;
        if (v == Whole(6, -3)) return 39;  // equal, not lower: stays at (6, -4)
        return 90;
    };
    scene.Watch(area, sad);
    const SearchResult r = StepSearch(search, area);
    EXPECT_EQ(r.vector, Whole(6, -4));
    EXPECT_EQ(r.cost, 39u);
    // Each block SAD gets the best cost so far as its early-exit limit.
    uint32_t best = UINT32_MAX;
    for (const Call& call : Fake().calls) {
        EXPECT_EQ(call.limit, best) << Describe(call.vector);
        best = std::min(best, sad(call.vector));
    }
}

TEST(MotionSearchTest, StartStepFollowsThePredictorAndThePictureWidth) {
    struct Case {
        int width;
        MotionVector predictor;
        // A predictor component of 16 quarter pixels, in either direction, raises the step to 8.
        // One of 48 raises it to 16, but only from a coded width of 480. The cases sit on both
        // sides of each threshold.
        int firstStep;  // full pixels
    };
    const Case kCases[] = {
        {64, {}, 4},
        {64, Quarter(15, -15), 4},
        {64, Quarter(16, 0), 8},  // narrower than 480: at most 8
        {64, Quarter(0, -200), 8},
        {479, Quarter(48, 0), 8},
        {480, Quarter(47, -47), 8},
        {480, Quarter(-15, 15), 4},
        {480, Quarter(48, 0), 16},
        {480, Quarter(0, -48), 16},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.width) + " " + Describe(c.predictor));
        // For 479 the scene keeps a width of 480, and only the coded width seen by the search is
        // lowered.
        FakeScene scene(c.width == 479 ? 480 : c.width, 16);
        MotionSearch search = scene.Search();
        search.codedWidth = c.width;
        const SearchArea area =
            MacroblockSearchArea(search, ReferenceFrame::kLast, {0, 0}, c.predictor);
        // On a flat landscape the centre never moves, so the second call is the top left point of
        // the first ring and shows the starting step directly.
        scene.Watch(area, [](MotionVector) { return 100u; });
        (void)StepSearch(search, area);
        ASSERT_GT(Fake().calls.size(), 1u);
        EXPECT_EQ(Fake().calls[1].vector, Whole(-c.firstStep, -c.firstStep));
        // One level per step from the first down to 1.
        int levels = 0;
        for (int s = c.firstStep; s > 0; s /= 2) ++levels;
        // The centre plus eight points per level: a start at 4 makes 25 calls, 8 makes 33 and 16
        // makes 41.
        EXPECT_EQ(Fake().calls.size(), 1u + 8u * static_cast<size_t>(levels));
    }
}

TEST(MotionSearchTest, VectorCostDrawsTheSearchTowardThePredictor) {
    FakeScene scene;
    scene.costs = GrowingCosts();
    const MotionSearch search = scene.Search();
    // Two pixels each way is below the threshold for a longer start, so the search begins at 4.
    // There (4, 0) is the first of the equally cheap points nearest the predictor, and step 2 then
    // lands on (2, 2).
    const MotionVector predictor = Whole(2, 2);
    const SearchArea area = MacroblockSearchArea(search, ReferenceFrame::kLast, {1, 1}, predictor);
    // A flat landscape with a poor centre: only the vector cost tells candidates apart.
    scene.Watch(area, [](MotionVector v) { return v == MotionVector{} ? 2000u : 1000u; });
    const SearchResult r = StepSearch(search, area);
    EXPECT_EQ(r.vector, predictor);
    // With no difference left the vector still costs 64 + 80 = 144, so the price is 1036 + (144 *
    // 1036 >> 14) = 1045 and not the bare SAD of 1000.
    EXPECT_EQ(r.cost, PriceSearchCost(1000, VectorCost(scene.costs, predictor, predictor)));
}

TEST(MotionSearchTest, FullSearchScansTheWindowInRasterOrderPricingTheCentreLikeTheRest) {
    struct Case {
        int width;
        int reach;
    };
    for (const Case c : {Case{64, 15}, Case{480, 31}}) {
        SCOPED_TRACE(c.width);
        FakeScene scene(c.width, 48);
        const MotionSearch search = scene.Search();
        const SearchArea area = BlockSearchArea(search, {1, 1}, 0, {});
        scene.Watch(area, [](MotionVector v) { return v == Whole(3, 1) ? 7u : 100u; });
        SearchResult r = FullSearch(search, area);
        EXPECT_EQ(r.vector, Whole(3, 1));
        // A reach of 15 gives 31 positions per side and 961 calls; a reach of 31 gives 63 and
        // 3969.
        const size_t side = static_cast<size_t>(2 * c.reach + 1);
        ASSERT_EQ(Fake().calls.size(), side * side);
        for (size_t i = 0; i < Fake().calls.size(); ++i) {
            const int x = static_cast<int>(i % side) - c.reach;
            const int y = static_cast<int>(i / side) - c.reach;
            ASSERT_EQ(Fake().calls[i].vector, Whole(x, y));
            // The limit is the same constant for each candidate, unlike the step search, which
            // tightens it as it finds better ones. The centre gets no exception either.
            ASSERT_EQ(Fake().calls[i].limit, 1u << 28);
        }
        // A flat window: the first position wins, not the centre.
        scene.Watch(area, [](MotionVector) { return 100u; });
        r = FullSearch(search, area);
        // The scan begins at the top left and later equal costs do not replace it. Callers
        // therefore cannot expect a full search of flat content to prefer the zero vector, as the
        // step search does.
        EXPECT_EQ(r.vector, Whole(-c.reach, -c.reach));
        EXPECT_EQ(r.cost, 100u);
    }
}

TEST(MotionSearchTest, RefinementVisitsTheNeighboursInOrderAndMovesOnlyOnStrictlyLowerCost) {
    FakeScene scene;
    const MotionSearch search = scene.Search();
    const SearchArea area = BlockSearchArea(search, {1, 1}, 2, {});
    const MotionVector start = Whole(1, -2);
    for (int shift : {1, 0}) {
        SCOPED_TRACE(shift);
        // Shift 1 means a distance of 2 quarter pixels, the half-pixel pass, and shift 0 the
        // quarter-pixel pass.
        const int step = 1 << shift;
        // The four neighbours along the axes come before the four diagonals, which differs from
        // the row by row order of the step pattern.
        const std::vector<MotionVector> neighbours = {
            Quarter(start.x, start.y - step),        Quarter(start.x - step, start.y),
            Quarter(start.x + step, start.y),        Quarter(start.x, start.y + step),
            Quarter(start.x - step, start.y - step), Quarter(start.x + step, start.y - step),
            Quarter(start.x - step, start.y + step), Quarter(start.x + step, start.y + step)};
        // Equal to the cost passed in: nothing moves.
        scene.Watch(area, [](MotionVector) { return 60u; });
        // The cost handed in is the one to beat, and the starting vector is not measured again:
        // the log holds exactly the eight neighbours. The limit stays at its largest value, so no
        // early exit is asked for.
        SearchResult r = RefineSubpixel(search, area, {start, 60}, shift);
        EXPECT_EQ(r.vector, start);
        EXPECT_EQ(r.cost, 60u);
        EXPECT_EQ(Vectors(Fake().calls), neighbours);
        for (const Call& call : Fake().calls) EXPECT_EQ(call.limit, UINT32_MAX);
        // All lower and equal: the first neighbour wins.
        scene.Watch(area, [](MotionVector) { return 59u; });
        r = RefineSubpixel(search, area, {start, 60}, shift);
        EXPECT_EQ(r.vector, neighbours[0]);
        EXPECT_EQ(r.cost, 59u);
        // Falling in table order: the last one wins.
        scene.Watch(area, [&](MotionVector v) {
            const auto at = std::find(neighbours.begin(), neighbours.end(), v);
            // Costs run from 50 for the first neighbour down to 43 for the eighth, so each one is
            // better than those before. That the eighth still lies beside the start shows that the
            // pass does not recentre on an improvement. A vector outside the list would measure
            // 42, win, and fail the checks.
            return 50u - static_cast<uint32_t>(at - neighbours.begin());
        });
        r = RefineSubpixel(search, area, {start, 60}, shift);
        EXPECT_EQ(r.vector, neighbours.back());
        EXPECT_EQ(r.cost, 43u);
    }
}

// Counts the refinement passes a search runs.
struct PassCounter {
    // The configured refinement is a plain function pointer, so the counts have to be static. They
    // carry over between searches unless reset.
    static inline int half = 0;
    static inline int quarter = 0;
    static SearchResult Half(const MotionSearch& s, const SearchArea& a, SearchResult r,
                             int shift) {
        ++half;
        EXPECT_EQ(shift, 1);
        // Passing the work on to the real routine leaves the result of the search unchanged, so
        // the counts and the found vector can be checked together.
        return RefineSubpixel(s, a, r, shift);
    }
    static SearchResult QuarterPass(const MotionSearch& s, const SearchArea& a, SearchResult r,
                                    int shift) {
        ++quarter;
        EXPECT_EQ(shift, 0);
        return RefineSubpixel(s, a, r, shift);
    }
};

TEST(MotionSearchTest, RefinementPassesRunOnlyWhileTheCostIsNotZero) {
    struct Case {
        const char* name;
        MotionVector planted;
        int half;
        int quarter;
    };
    // The number of passes follows from where the cost first drops to zero. (8, -4) is found by
    // the whole-pixel search, (6, -2) needs the half-pixel pass, and (5, -3) has odd components
    // that only the quarter-pixel pass can reach.
    const Case kCases[] = {
        {"perfect zero-vector match", {}, 0, 0},
        {"whole pixels", Whole(2, -1), 0, 0},
        {"half pixels", Quarter(6, -2), 1, 0},
        {"quarter pixels", Quarter(5, -3), 1, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Scene scene(64, 64);
        scene.Draw(scene.last, Waves);
        scene.DrawSource(Noise);
        scene.PlantMacroblock(scene.last, c.planted, 1, 1);
        scene.configuration.halfPixelRefinement = PassCounter::Half;
        scene.configuration.quarterPixelRefinement = PassCounter::QuarterPass;
        // Without this reset each case would see the passes of the earlier ones.
        PassCounter::half = PassCounter::quarter = 0;
        const VectorChoice choice = SearchMacroblockVector(
            scene.Search(), CodingMode::InterNewVectorLast, {1, 1, false}, {});
        EXPECT_EQ(choice.vector, c.planted);
        EXPECT_EQ(PassCounter::half, c.half);
        EXPECT_EQ(PassCounter::quarter, c.quarter);
    }
    // Without configured refinements the search stops at whole pixels.
    Scene scene(64, 64);
    scene.Draw(scene.last, Waves);
    scene.PlantMacroblock(scene.last, Quarter(5, -3), 1, 1);
    // A null pointer stands for a pass that is left out, and the search must check for it before
    // calling.
    scene.configuration.halfPixelRefinement = nullptr;
    scene.configuration.quarterPixelRefinement = nullptr;
    const VectorChoice choice =
        SearchMacroblockVector(scene.Search(), CodingMode::InterNewVectorLast, {1, 1, false}, {});
    EXPECT_EQ(choice.vector.x % 4, 0);
    EXPECT_EQ(choice.vector.y % 4, 0);
    // The source was planted at a quarter-pixel position, so the nearest whole-pixel vector leaves
    // some error.
    EXPECT_GT(choice.error, 0u);
}

TEST(MotionSearchTest, NewVectorModesSearchTheirOwnReferenceOfTheEncoderInstance) {
    DecoderInstancePtr codec = CreateDecoderInstance(96, 64, PlainCodecRoutines());
    ASSERT_TRUE(codec);
    const int stride = codec->lastFrame.lumaStride;
    const int rows = codec->lastFrame.height + 2 * kLumaBorder;
    Scene scene(96, 64);
    // Equal strides let the planes be copied into the codec's frames byte for byte, border
    // included.
    ASSERT_EQ(stride, scene.stride);
    scene.Draw(scene.last, Textured);
    // The golden plane is the same texture with its axes exchanged and shifted, so a vector
    // planted in one reference is no match in the other. A search that used the wrong plane would
    // return a nonzero error.
    scene.Draw(scene.golden, [](int x, int y) { return Textured(y + 7, x + 3); });
    std::copy(scene.last.begin(), scene.last.end(), codec->lastFrame.Plane(0));
    std::copy(scene.golden.begin(), scene.golden.end(), codec->goldenFrame.Plane(0));
    ASSERT_EQ(static_cast<size_t>(stride * rows), scene.last.size());
    scene.DrawSource(Noise);
    const MotionVector lastVector = Quarter(-9, 6);
    const MotionVector goldenVector = Quarter(14, -3);
    scene.PlantMacroblock(scene.last, lastVector, 1, 2);
    scene.PlantMacroblock(scene.golden, goldenVector, 1, 4);
    // Only the luma plane is given, as the searches made here measure nothing else. The chroma
    // pointers are null and must not be read.
    const SourcePicture source{{scene.source.data(), nullptr, nullptr}, {96, 48, 48}};

    const MotionSearch search =
        PrepareMotionSearch(*codec, scene.routines.encoder, scene.routines.common, scene.tables,
                            scene.configuration, scene.costs, source, 0);
    ASSERT_TRUE(MotionSearchReady(search));
    EXPECT_FALSE(search.deblockedError);
    // Both entry points must choose the reference from the coding mode.
    for (const auto& full : {SearchMacroblockVector, SearchMacroblockVectorFull}) {
        EXPECT_EQ(full(search, CodingMode::InterNewVectorLast, {1, 2, false}, {}).vector,
                  lastVector);
        EXPECT_EQ(full(search, CodingMode::InterNewVectorGolden, {1, 4, false}, {}).vector,
                  goldenVector);
        EXPECT_EQ(full(search, CodingMode::InterNewVectorGolden, {1, 4, false}, {}).error, 0u);
    }
    EXPECT_EQ(MacroblockPredictionError(search, ReferenceFrame::kGolden, {1, 4}, goldenVector), 0u);
    // The same vector measured against the other reference must leave an error, which shows that
    // the two planes are really told apart.
    EXPECT_GT(MacroblockPredictionError(search, ReferenceFrame::kLast, {1, 4}, goldenVector), 0u);

    // The deblocked measure follows the profile, the selector and the realtime level.
    codec->header.profile = 3;
    codec->header.loopFilterSelector = 2;
    // The search is prepared anew on each call because the header is evaluated during preparation.
    // A search made earlier keeps the setting it was given.
    const auto deblocked = [&](int level) {
        return PrepareMotionSearch(*codec, scene.routines.encoder, scene.routines.common,
                                   scene.tables, scene.configuration, scene.costs, source, level)
            .deblockedError;
    };
    EXPECT_TRUE(deblocked(0));
    EXPECT_TRUE(deblocked(8));
    // Level 8 still measures with deblocking and level 9 does not, so the boundary lies between
    // them.
    EXPECT_FALSE(deblocked(9));
    codec->header.loopFilterSelector = 0;
    EXPECT_FALSE(deblocked(0));

    // Tables built for another stride do not fit these frames.
    SearchTables other;
    SearchConfiguration configuration;
    // A difference of 16 in the stride is enough to make the search not ready. Callers can test
    // for this before searching.
    BuildSearchTables(other, configuration, stride + 16);
    EXPECT_FALSE(
        MotionSearchReady(PrepareMotionSearch(*codec, scene.routines.encoder, scene.routines.common,
                                              other, configuration, scene.costs, source, 0)));
}

TEST(MotionSearchTest, FourVectorSearchFindsEachBlocksOwnDisplacement) {
    struct Case {
        const char* name;
        bool fieldCoded;
        FullPixelSearchFn search;
        // Entry b belongs to the block in column b & 1 and row b >> 1. The step vectors point
        // outward, toward the corner their block occupies, and no component exceeds the 31 quarter
        // pixels a step search from zero can cover.
        std::array<MotionVector, 4> planted;
    };
    const Case kCases[] = {
        // Away from each other, so that each block's feature stands apart from the others.
        {"frame, step",
         false,
         StepSearch,
         {Quarter(-22, -21), Quarter(23, -20), Quarter(-21, 22), Quarter(20, 23)}},
        {"frame, full",
         false,
         FullSearch,
         {Quarter(-6, 2), Quarter(9, -5), Quarter(0, 12), Quarter(-13, -11)}},
        // Field blocks: whole frame lines vertically, any fraction horizontally.
        {"field, full",
         true,
         FullSearch,
         {Quarter(-6, 4), Quarter(9, -8), Quarter(3, 12), Quarter(-13, -20)}},
    };
    const MacroblockPlace place{1, 2};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Scene scene(64, 64);
        const int x0 = 16 * place.column;
        const int y0 = 16 * place.row;
        const auto firstLine = [&](int b) { return y0 + (c.fieldCoded ? b >> 1 : 8 * (b >> 1)); };
        // A field block's lines are two apart. The planting helper blends neighbouring frame
        // lines, so the field vectors have vertical parts divisible by 4, such as -20 for 5 lines
        // up, where no vertical blending occurs.
        const int lineStep = c.fieldCoded ? 2 : 1;
        if (c.search == StepSearch) {
            // The step search needs a smooth slope toward each match, so each block gets a narrow
            // bump of its own. The full search measures the whole window and can use plain
            // texture.
            std::vector<Feature> features;
            for (int b = 0; b < 4; ++b)
                features.push_back(
                    {c.planted[static_cast<size_t>(b)], x0 + 8 * (b & 1), firstLine(b), 8, 2.5});
            scene.Draw(scene.last, FeaturesOf(features, false));
        } else {
            scene.Draw(scene.last, Textured);
        }
        scene.DrawSource(Noise);
        for (int b = 0; b < 4; ++b)
            scene.Plant(scene.last, c.planted[static_cast<size_t>(b)], x0 + 8 * (b & 1),
                        firstLine(b), 8, 8, lineStep);
        scene.configuration.fullPixelSearch = c.search;
        const MotionSearch search = scene.Search();
        const MacroblockPlace at{place.row, place.column, c.fieldCoded};
        for (int b = 0; b < 4; ++b) {
            SCOPED_TRACE(b);
            const VectorChoice choice = SearchBlockVector(search, at, b, {});
            EXPECT_EQ(choice.vector, c.planted[static_cast<size_t>(b)]);
            EXPECT_EQ(choice.error, 0u);
            // Measuring the returned vector separately has to agree with the error the search
            // reported.
            EXPECT_EQ(BlockPredictionError(search, ReferenceFrame::kLast, at, b, choice.vector),
                      0u);
        }
        // No single vector explains the whole macroblock.
        const VectorChoice whole =
            SearchMacroblockVector(search, CodingMode::InterNewVectorLast, at, {});
        // The four blocks were planted with different vectors, so whichever one is chosen some
        // block keeps an error.
        EXPECT_GT(whole.error, 0u);
    }
}

// The prediction error as the decoder's own bilinear prediction gives it.
uint32_t DecoderPredictionError(const Scene& scene, const FrameHeader& header, int limit,
                                const MacroblockPlace& place, int block, MotionVector vector) {
    const int line = 16 * place.row + (place.fieldCoded ? (block >> 1) : 8 * (block >> 1));
    const int column = 16 * place.column + 8 * (block & 1);
    const int lineStep = place.fieldCoded ? 2 : 1;
    // The source keeps the plane's own stride next to the step between the lines of the block,
    // which is twice as large for field coding.
    const PredictionSource source{
        scene.last.data(),       scene.stride, scene.rows, kLumaBorder + line, kLumaBorder + column,
        lineStep * scene.stride, true};
    alignas(32) uint8_t work[16 * 16];
    alignas(32) int16_t prediction[64];
    BuildInterPrediction(PlainCodecRoutines().common, source, vector, header, limit, work,
                         prediction);
    int64_t sum = 0;
    int64_t squares = 0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            const int d =
                scene
                    .source[static_cast<size_t>((line + lineStep * r) * scene.width + column + c)] -
                prediction[8 * r + c];
            // Summing differences and squares gives 64 times the spread around the mean
            // difference, so a uniform brightness offset costs nothing. If all 64 differences are
            // 3, the squares sum to 576 and 64 * 576 - 192 * 192 is 0.
            sum += d;
            squares += d * d;
        }
    // The largest possible value, 64 * 64 * 255 * 255, is about 266 million, so the cast loses
    // nothing, and four blocks can be summed in 32 bits as well.
    return static_cast<uint32_t>(64 * squares - sum * sum);
}

TEST(MotionSearchTest, PredictionErrorsMeasureTheDecodersBilinearPrediction) {
    // The fixed seed makes the rounds repeatable. Random pixels give neighbouring positions
    // different values, so an error in rounding or in choosing a pixel shows up.
    std::mt19937 rng(21);
    Scene scene(64, 48);
    scene.Draw(scene.last, [&](int, int) { return static_cast<int>(rng() % 256); });
    scene.DrawSource(Textured);
    FrameHeader simple{};
    FrameHeader advanced{};
    advanced.profile = 3;
    // Together with profile 3 this is the combination for which a prepared search measures with
    // deblocking, so the decoder side must be given the same header.
    advanced.loopFilterSelector = 2;
    advanced.filterMode = 0;  // the decoder's bilinear filter, as the measure always uses
    for (int round = 0; round < 400; ++round) {
        const MacroblockPlace place{static_cast<int>(rng() % 3), static_cast<int>(rng() % 4),
                                    (rng() & 1) != 0};
        const int block = static_cast<int>(rng() % 4);
        const MotionVector v =
            Quarter(static_cast<int>(rng() % 255) - 127, static_cast<int>(rng() % 255) - 127);
        // Odd rounds compare the deblocked measure, even rounds the plain one, both over frame and
        // field blocks and vectors up to 127 quarter pixels.
        const bool deblock = round % 2 == 1;
        const int limit = static_cast<int>(2 + rng() % 13);
        SCOPED_TRACE(Describe(v) + (place.fieldCoded ? " field" : " frame") +
                     (deblock ? " deblocked" : ""));
        MotionSearch search = scene.Search();
        // Both fields are set by hand because the scene's search is not prepared from a codec
        // instance that would supply them.
        search.deblockedError = deblock;
        search.loopFilterLimit = limit;
        const uint32_t expected =
            DecoderPredictionError(scene, deblock ? advanced : simple, limit, place, block, v);
        ASSERT_EQ(BlockPredictionError(search, ReferenceFrame::kLast, place, block, v), expected);
        // The macroblock error must be the sum of its four block errors, each with its own mean
        // removed. Checking it in the rounds that drew block 0 covers about a quarter of them.
        if (block == 0) {
            uint32_t sum = 0;
            for (int b = 0; b < 4; ++b)
                sum +=
                    DecoderPredictionError(scene, deblock ? advanced : simple, limit, place, b, v);
            ASSERT_EQ(MacroblockPredictionError(search, ReferenceFrame::kLast, place, v), sum);
        }
    }
}

TEST(MotionSearchTest, SearchesAtThePictureCornersStayInsideTheBorder) {
    // 480 wide, so that the full search reaches 31 pixels and distant predictors start the
    // step search at 16: the farthest any search goes.
    Scene scene(480, 32);
    // The picture is 30 macroblocks wide and 2 high, so these are its four corners. The last one
    // is field coded to cover the doubled line distance at the edge.
    const MacroblockPlace kCorners[] = {{0, 0}, {0, 29}, {1, 0}, {1, 29, true}};
    // As far out as a search reaches: 31 pixels and three quarters.
    const MotionVector kPlanted[] = {Quarter(-127, -127), Quarter(127, -127), Quarter(-127, 127),
                                     Quarter(127, 127)};
    std::vector<Feature> features;
    for (size_t i = 0; i < 4; ++i)
        features.push_back({kPlanted[i], 16 * kCorners[i].column, 16 * kCorners[i].row, 16, 9});
    scene.Draw(scene.last, Waves);
    scene.Draw(scene.golden, FeaturesOf(features, false));
    scene.DrawSource(Noise);
    for (size_t i = 0; i < 4; ++i) {
        const MacroblockPlace& place = kCorners[i];
        SCOPED_TRACE(std::to_string(place.row) + ", " + std::to_string(place.column));
        scene.PlantMacroblock(scene.golden, kPlanted[i], place.row, place.column);
        // Half the planted vector is 63 quarter pixels, past the 48 that start the step search at
        // 16, so even a search that finds nothing probes far out.
        const MotionVector far = Quarter(kPlanted[i].x / 2, kPlanted[i].y / 2);
        for (const FullPixelSearchFn fullPixel : {StepSearch, DiamondSearch, FullSearch}) {
            scene.configuration.fullPixelSearch = fullPixel;
            const MotionSearch search = scene.Search();
            for (const CodingMode mode :
                 {CodingMode::InterNewVectorLast, CodingMode::InterNewVectorGolden}) {
                const VectorChoice c = SearchMacroblockVector(search, mode, place, far);
                // Whatever the content leads to, a returned vector must stay within 127 quarter
                // pixels. The calls whose results are dropped matter for the pixels they read,
                // which the exactly sized buffers let the sanitizer check.
                EXPECT_LE(std::abs(c.vector.x), 127);
                EXPECT_LE(std::abs(c.vector.y), 127);
                (void)SearchMacroblockVectorFull(search, mode, place, far);
            }
            for (int b = 0; b < 4; ++b) (void)SearchBlockVector(search, place, b, far);
        }
        // Both the full search and the step search from step 16 walk to the very edge.
        if (place.fieldCoded) continue;  // its field lines do not hold the frame's fraction
        scene.configuration.fullPixelSearch = StepSearch;
        const MotionSearch search = scene.Search();
        for (const auto& searchFn : {SearchMacroblockVector, SearchMacroblockVectorFull}) {
            const VectorChoice golden =
                searchFn(search, CodingMode::InterNewVectorGolden, place, kPlanted[i]);
            // The predictor is the planted vector itself, but it serves only to pick the starting
            // step, because the costs are zero. The search still has to walk the full distance
            // from the zero vector.
            EXPECT_EQ(golden.vector, kPlanted[i]);
            EXPECT_EQ(golden.error, 0u);
        }
    }
}

TEST(MotionSearchTest, VectorsFromOutsideAreMeasuredWithinThePlane) {
    Scene scene(32, 32);
    scene.Draw(scene.last, Textured);
    scene.DrawSource(Waves);
    const MotionSearch search = scene.Search();
    // The extremes of a 16-bit component lie thousands of pixels outside the plane, while the last
    // two overshoot it by less and mix whole and fractional parts.
    const MotionVector kFar[] = {Quarter(-32768, 0),     Quarter(32767, 32767), Quarter(0, -32768),
                                 Quarter(-32767, 32767), Quarter(-400, -3),     Quarter(401, 202)};
    for (const MacroblockPlace place : {MacroblockPlace{0, 0}, MacroblockPlace{1, 1, true}}) {
        for (const MotionVector v : kFar) {
            SCOPED_TRACE(Describe(v));
            (void)MacroblockPredictionError(search, ReferenceFrame::kLast, place, v);
            const SearchArea area = MacroblockSearchArea(search, ReferenceFrame::kLast, place, {});
            // The largest cost as the one to beat lets nearly any measured neighbour win, so all
            // paths of the pass are walked. The result is dropped; what counts is that reads stay
            // inside the plane.
            for (int shift : {1, 0}) (void)RefineSubpixel(search, area, {v, UINT32_MAX}, shift);
            for (int b = 0; b < 4; ++b) {
                const SearchArea blockArea = BlockSearchArea(search, place, b, {});
                for (int shift : {1, 0})
                    (void)RefineSubpixel(search, blockArea, {v, UINT32_MAX}, shift);
            }
        }
        // A whole-pixel vector far to the left measures as the block moved to the plane's
        // left edge, its margin kept.
        const int toEdge = -(kLumaBorder + 16 * place.column) + 2;
        EXPECT_EQ(BlockPredictionError(search, ReferenceFrame::kLast, place, 0, Quarter(-4000, 0)),
                  BlockPredictionError(search, ReferenceFrame::kLast, place, 0, Whole(toEdge, 0)));
    }
}

TEST(MotionSearchTest, PlainAndFastestRoutineTablesGiveTheSameSearches) {
    std::mt19937 rng(5);
    Scene plain(96, 64);
    Scene fastest(96, 64);
    // The second scene differs from the first in its routine table alone. Planes, source, costs
    // and configuration are kept equal below, so a difference in results comes from the routines.
    fastest.routines = FastestTables();
    for (Scene* s : {&plain, &fastest}) s->costs = GrowingCosts();
    const Content kContents[] = {Waves, Textured, Noise};
    for (int round = 0; round < 12; ++round) {
        const Content& content = kContents[round % 3];
        plain.Draw(plain.last, content);
        // The golden plane exchanges the axes and shifts with the round, so the two references
        // lead the search to different places.
        plain.Draw(plain.golden, [&](int x, int y) { return content(y, x + round); });
        for (int y = 0; y < plain.height; ++y)
            for (int x = 0; x < plain.width; ++x)
                plain.source[static_cast<size_t>(y * plain.width + x)] =
                    Pixel(Waves(x + 3 + round, y - 2) + static_cast<int>(rng() % 17) - 8);
        // The planes are copied and not drawn again. The source uses the random generator, so a
        // second drawing would give other pixels.
        fastest.last = plain.last;
        fastest.golden = plain.golden;
        fastest.source = plain.source;
        const FullPixelSearchFn kSearches[] = {StepSearch, DiamondSearch};
        for (const FullPixelSearchFn fullPixel : kSearches) {
            plain.configuration.fullPixelSearch = fastest.configuration.fullPixelSearch = fullPixel;
            MotionSearch a = plain.Search();
            MotionSearch b = fastest.Search();
            // Odd rounds measure with deblocking. Both searches need the same flag and limit, or
            // their errors would differ for reasons other than the routines.
            a.deblockedError = b.deblockedError = (round & 1) != 0;
            a.loopFilterLimit = b.loopFilterLimit = 8;
            for (int row = 0; row < 4; ++row)
                for (int column = 0; column < 6; ++column) {
                    // About one macroblock in four is field coded, in a pattern that moves with
                    // the round.
                    const MacroblockPlace place{row, column, ((row + column + round) & 3) == 0};
                    // Components run from -48 to 48 quarter pixels, so both starting steps
                    // available at this width, 4 and 8, are used.
                    const MotionVector predictor = Quarter(static_cast<int>(rng() % 97) - 48,
                                                           static_cast<int>(rng() % 97) - 48);
                    SCOPED_TRACE("round " + std::to_string(round) + ", macroblock " +
                                 std::to_string(row) + ", " + std::to_string(column));
                    for (const CodingMode mode :
                         {CodingMode::InterNewVectorLast, CodingMode::InterNewVectorGolden}) {
                        const VectorChoice x = SearchMacroblockVector(a, mode, place, predictor);
                        const VectorChoice y = SearchMacroblockVector(b, mode, place, predictor);
                        // Requiring equal vectors also tests ties: a routine that is off by one in
                        // a SAD could choose another candidate of similar cost.
                        ASSERT_EQ(x.vector, y.vector);
                        ASSERT_EQ(x.error, y.error);
                    }
                    // The full variant runs only on the diagonal macroblocks of every third round,
                    // which are the rounds with wave content.
                    if (column == row && round % 3 == 0) {
                        const VectorChoice x = SearchMacroblockVectorFull(
                            a, CodingMode::InterNewVectorLast, place, predictor);
                        const VectorChoice y = SearchMacroblockVectorFull(
                            b, CodingMode::InterNewVectorLast, place, predictor);
                        ASSERT_EQ(x.vector, y.vector);
                        ASSERT_EQ(x.error, y.error);
                    }
                    for (int block = 0; block < 4; ++block) {
                        const VectorChoice x = SearchBlockVector(a, place, block, predictor);
                        const VectorChoice y = SearchBlockVector(b, place, block, predictor);
                        ASSERT_EQ(x.vector, y.vector);
                        ASSERT_EQ(x.error, y.error);
                        // Errors are also compared at random vectors, which cover fractions and
                        // distances that the searches themselves may not end on.
                        const MotionVector v = Quarter(static_cast<int>(rng() % 255) - 127,
                                                       static_cast<int>(rng() % 255) - 127);
                        ASSERT_EQ(
                            BlockPredictionError(a, ReferenceFrame::kGolden, place, block, v),
                            BlockPredictionError(b, ReferenceFrame::kGolden, place, block, v));
                    }
                }
        }
    }
}

}  // namespace
}  // namespace kz9
