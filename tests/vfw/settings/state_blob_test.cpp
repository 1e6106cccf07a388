// ICM_GETSTATE and ICM_SETSTATE as a host uses them, through the driver's DriverProc.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "driver/driver_test_support.h"
#include "settings/codec_settings.h"

namespace kz9 {
namespace {

// Drives the codec purely through DriverProc messages and checks the state blob byte by byte. The
// fixture opens one instance per FourCC before each test and closes both afterwards. A typical
// test reads a blob with State, edits words at fixed offsets, sends it back with SetState and
// reads again to see what the driver kept. Settings persist in an instance between calls, so the
// order of steps within a test matters.
std::int32_t WordAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::int32_t v = 0;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// Copies in host byte order, as WordAt reads, and memcpy needs no alignment. The offset plus four
// must lie within the vector.
void PutWord(std::vector<std::uint8_t>& bytes, std::size_t offset, std::int32_t v) {
    std::memcpy(bytes.data() + offset, &v, 4);
}

class StateBlobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        proc_ = test::LoadDriverProc();
        ASSERT_NE(proc_, nullptr);
        kz90_ = Open(kFourCCKZ90);
        kz91_ = Open(kFourCCKZ91);
        ASSERT_NE(kz90_, 0u);
        ASSERT_NE(kz91_, 0u);
    }
    void TearDown() override {
        EXPECT_EQ(proc_(kz90_, nullptr, DRV_CLOSE, 0, 0), 1);
        EXPECT_EQ(proc_(kz91_, nullptr, DRV_CLOSE, 0, 0), 1);
    }

    // Passes 0 as the driver id because no instance exists yet; the result is the id for later
    // messages, with 0 meaning failure. Whoever calls this must send DRV_CLOSE for the id.
    DWORD_PTR Open(DWORD fourCC) {
        ICOPEN open{};
        open.dwSize = sizeof(open);
        open.fccType = ICTYPE_VIDEO;
        open.fccHandler = fourCC;
        return static_cast<DWORD_PTR>(
            proc_(0, nullptr, DRV_OPEN, 0, reinterpret_cast<LPARAM>(&open)));
    }
    LRESULT GetState(DWORD_PTR id, std::vector<std::uint8_t>& blob) {
        return proc_(id, nullptr, ICM_GETSTATE, reinterpret_cast<LPARAM>(blob.data()),
                     static_cast<LPARAM>(blob.size()));
    }
    // The size is separate from the vector so that a test can announce fewer bytes than it holds.
    // It must not exceed blob.size(), or the driver would be told of memory that is not there.
    LRESULT SetState(DWORD_PTR id, const std::vector<std::uint8_t>& blob, std::size_t size) {
        return proc_(id, nullptr, ICM_SETSTATE, reinterpret_cast<LPARAM>(blob.data()),
                     static_cast<LPARAM>(size));
    }
    std::vector<std::uint8_t> State(DWORD_PTR id) {
        std::vector<std::uint8_t> blob(kSettingsBlobSize);
        EXPECT_EQ(GetState(id, blob), 0);
        return blob;
    }

    // As a fixture member it exists before SetUp opens the instances and is destroyed only after
    // TearDown has closed them.
    test::ScopedRegistryStore registry_;
    test::DriverProcFn proc_ = nullptr;
    DWORD_PTR kz90_ = 0;
    DWORD_PTR kz91_ = 0;
};

TEST_F(StateBlobTest, GetStateSizes) {
    // With a null buffer the call is a size query: it returns 2160, the 2056-byte settings blob
    // plus 104 bytes for the encoder record, and the size argument has no influence.
    EXPECT_EQ(proc_(kz90_, nullptr, ICM_GETSTATE, 0, 0), 2160) << "without an encoder too";
    EXPECT_EQ(proc_(kz90_, nullptr, ICM_GETSTATE, 0, 100), 2160);

    // One byte less than the smallest accepted buffer. The 0x5A fill makes any stray write
    // visible.
    std::vector<std::uint8_t> shortBlob(2055, 0x5A);
    EXPECT_EQ(GetState(kz90_, shortBlob), ICERR_BADSIZE);
    EXPECT_EQ(shortBlob, std::vector<std::uint8_t>(2055, 0x5A)) << "nothing is written";
    // A size of -1 must be handled as signed; taken as unsigned it would look like an enormous
    // buffer.
    EXPECT_EQ(proc_(kz90_, nullptr, ICM_GETSTATE, reinterpret_cast<LPARAM>(shortBlob.data()), -1),
              ICERR_BADSIZE);

    std::vector<std::uint8_t> blob(2056, 0x5A);
    EXPECT_EQ(GetState(kz90_, blob), 0);
    EXPECT_EQ(WordAt(blob, 0), static_cast<std::int32_t>(kFourCCKZ90));
    EXPECT_EQ(WordAt(blob, 4), 1);
    // 1720 is the distance from this word at offset 8 to the end of the last string at 1728.
    EXPECT_EQ(WordAt(blob, 8), 1720);
    EXPECT_EQ(WordAt(blob, 32), 1);
    EXPECT_EQ(WordAt(blob, 44), 1);
    EXPECT_EQ(WordAt(blob, 136), 0);
    // The buffer was filled with 0x5A, so zeros here prove that the driver clears the rest of the
    // blob instead of leaving old bytes.
    for (std::size_t i = 1728; i < 2056; ++i) ASSERT_EQ(blob[i], 0) << "offset " << i;

    // Without an encoder a larger buffer gets nothing after the settings blob.
    std::vector<std::uint8_t> full(2160, 0x5A);
    EXPECT_EQ(GetState(kz91_, full), 0);
    EXPECT_EQ(WordAt(full, 0), static_cast<std::int32_t>(kFourCCKZ91));
    for (std::size_t i = 2056; i < 2160; ++i) ASSERT_EQ(full[i], 0x5A) << "offset " << i;
}

TEST_F(StateBlobTest, SetStateOfABlobJustReadLeavesTheSettings) {
    std::vector<std::uint8_t> blob = State(kz91_);
    EXPECT_EQ(SetState(kz91_, blob, blob.size()), 2056);
    // Holds because reading and storing settle after one pass: values already aligned and rounded
    // come back unchanged.
    EXPECT_EQ(State(kz91_), blob);
}

TEST_F(StateBlobTest, SettingsTravelBetweenInstancesOfOneFourCC) {
    std::vector<std::uint8_t> blob = State(kz91_);
    PutWord(blob, 12, 176);   // width
    // 120 is not a multiple of 16 and comes back as 128, whereas the width 176 is 11 * 16 and
    // stays.
    PutWord(blob, 16, 120);   // height
    PutWord(blob, 20, 2000);  // dataRate
    // 30000 / 1001 is about 29.97 and comes back as 30 with a divisor of 1.
    PutWord(blob, 28, 30000);
    PutWord(blob, 32, 1001);
    PutWord(blob, 184, 3);  // mode
    PutWord(blob, 188, 1);  // endUsage
    // The copied lengths include the terminating zero: ten characters and one more here. The
    // string fields start 512 bytes apart, at 192, 704 and 1216.
    std::memcpy(blob.data() + 192, "second.fpf", 11);
    std::memcpy(blob.data() + 704, "clip.kzs", 9);
    std::memcpy(blob.data() + 1216, "C:\\presets", 11);

    const DWORD_PTR other = Open(kFourCCKZ91);
    ASSERT_NE(other, 0u);
    EXPECT_EQ(SetState(other, blob, blob.size()), 2056);
    const std::vector<std::uint8_t> back = State(other);
    EXPECT_EQ(WordAt(back, 12), 176);
    EXPECT_EQ(WordAt(back, 16), 128) << "the frame size becomes the 16-aligned size";
    EXPECT_EQ(WordAt(back, 28), 30) << "rounded frames per second";
    EXPECT_EQ(WordAt(back, 32), 1);
    EXPECT_EQ(WordAt(back, 20), 2000);
    EXPECT_EQ(WordAt(back, 184), 3);
    EXPECT_EQ(WordAt(back, 188), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data() + 192)), "second.fpf");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data() + 704)), "clip.kzs");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data() + 1216)), "C:\\presets");
    // TearDown closes just the fixture's two instances, so this one has to be closed here.
    EXPECT_EQ(proc_(other, nullptr, DRV_CLOSE, 0, 0), 1);
}

// Blobs that are short, of the other FourCC or of an unknown kind are refused without change.
TEST_F(StateBlobTest, RefusedBlobsChangeNothing) {
    const std::vector<std::uint8_t> before = State(kz90_);
    std::vector<std::uint8_t> changed = State(kz90_);
    // Makes the blob differ from the current state; otherwise a blob accepted by mistake would
    // leave no trace in the comparison with the earlier state.
    PutWord(changed, 20, 4321);
    std::vector<std::uint8_t> otherFourCC = changed;
    PutWord(otherFourCC, 0, static_cast<std::int32_t>(kFourCCKZ91));
    std::vector<std::uint8_t> lowerCase = changed;
    PutWord(lowerCase, 0, static_cast<std::int32_t>(MakeFourCC("kz90")));
    std::vector<std::uint8_t> kind2 = changed;
    PutWord(kind2, 4, 2);
    std::vector<std::uint8_t> kindNegative = changed;
    PutWord(kindNegative, 4, -1);
    struct Case {
        const char* what;
        // Points at the vectors above, which must outlive the table.
        const std::vector<std::uint8_t>* blob;
        std::size_t size;
    };
    const Case cases[] = {
        {"empty", &changed, 0},
        {"head only short", &changed, 7},
        {"head only", &changed, 8},
        {"one short", &changed, 2055},
        {"other FourCC", &otherFourCC, 2056},
        {"lower case", &lowerCase, 2056},
        {"kind 2", &kind2, 2056},
        {"kind -1", &kindNegative, 2056},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SetState(kz90_, *c.blob, c.size), 0) << c.what;
        EXPECT_EQ(State(kz90_), before) << c.what;
    }
    EXPECT_EQ(proc_(kz90_, nullptr, ICM_SETSTATE, 0, 2056), 0) << "no blob";
    // The same blob is accepted at full length, so the short cases were refused for their size
    // alone. This has to follow the loop, since it changes the state the loop compares with.
    EXPECT_EQ(SetState(kz90_, changed, 2056), 2056);
    EXPECT_EQ(WordAt(State(kz90_), 20), 4321);
}

// A blob from outside can hold anything: every value is taken without a fault, and what is
// written back stays inside the layout.
TEST_F(StateBlobTest, ArbitraryBlobContents) {
    // The fixed seed gives the same sequence in each run, so a failing round can be repeated. An
    // extra draw from the generator would change the data of all later rounds.
    std::mt19937 random(2056);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::uint8_t> blob(kFullStateBlobSize);
        for (std::uint8_t& b : blob) b = static_cast<std::uint8_t>(random());
        // The FourCC and the kind must be valid, or the driver would refuse the blob and the
        // random fields would never be read.
        PutWord(blob, 0, static_cast<std::int32_t>(kFourCCKZ91));
        PutWord(blob, 4, 1);
        if (round % 4 == 0) PutWord(blob, 32, 0);  // frame-rate divisor 0
        if (round % 4 == 1) {
            // Written as a subtraction because 2147483648 does not fit an int, so its negation
            // would not be an int literal.
            PutWord(blob, 12, -2147483647 - 1);
            PutWord(blob, 16, 2147483647);
        }
        // The remainder is 0 to 104, so sizes run from 2056 to 2160 and include encoder records
        // that are cut off partway.
        const std::size_t size = 2056 + static_cast<std::size_t>(random() % 105);
        ASSERT_EQ(SetState(kz91_, blob, size), 2056);
        const std::vector<std::uint8_t> back = State(kz91_);
        EXPECT_EQ(WordAt(back, 8), 1720);
        EXPECT_EQ(WordAt(back, 32), 1);
        EXPECT_EQ(WordAt(back, 136), 0);
        for (std::size_t offset : {44u, 64u, 68u, 104u, 132u}) {
            const std::int32_t flag = WordAt(back, offset);
            EXPECT_TRUE(flag == 0 || flag == 1) << offset;
        }
        // The remainder of a negative multiple of 16 is also 0 in C++, so the check works for
        // either sign.
        EXPECT_EQ(WordAt(back, 16) % 16, 0) << "the stored height is 16-aligned";
        for (std::size_t i = 1728; i < 2056; ++i) ASSERT_EQ(back[i], 0) << "offset " << i;
    }
}

}  // namespace
}  // namespace kz9
