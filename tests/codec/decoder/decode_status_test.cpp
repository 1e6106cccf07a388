// What DecodeFrame reports: decoded, decoded with data that ran out, each refusal with its
// reason, bad arguments; the overrun diagnostic it hands to its caller; and that the codec
// itself writes no file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "decoder/codec_routines.h"
#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "decoder/frame_header_writer.h"
#include "support/stream_writer.h"

// The out-of-memory refusal is provoked with a request no allocator grants; under the address
// sanitizer malloc must then return null as the C library's does, instead of aborting.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace kz9 {
namespace {

using kz9test::FrameSpec;
using kz9test::StreamWriter;

struct Layout {
    const char* name;
    int profile;
    bool multiPartition;
    bool huffman;
};
constexpr Layout kLayouts[] = {
    {"Simple", 0, false, false},
    {"SimpleHuffman", 0, false, true},
    {"AdvancedOnePartition", 3, false, false},
    {"AdvancedTwoPartitions", 3, true, false},
    {"AdvancedHuffman", 1, true, true},
};

void FillRandom(FrameSpec& f, std::mt19937& rng) {
    for (kz9test::MacroblockSpec& mb : f.macroblocks) {
        for (kz9test::Block& block : mb.blocks) {
            for (size_t k = 0; k < block.size(); k += 1 + rng() % 9) {
                block[k] = static_cast<int>(rng() % 21) - 10;
            }
        }
    }
}

// A key frame and `inter` inter frames of random coefficients in the given layout.
std::vector<std::vector<uint8_t>> RandomStream(const Layout& layout, std::mt19937& rng, int inter) {
    StreamWriter writer;
    std::vector<std::vector<uint8_t>> frames;
    const int cols = 1 + static_cast<int>(rng() % 4);
    const int rows = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i <= inter; ++i) {
        const int quantizer = static_cast<int>(rng() % 64);
        FrameSpec f =
            i == 0
                ? kz9test::KeyFrame(cols, rows, quantizer)
                : kz9test::InterFrame(
                      writer, rng() % 2 != 0 ? kz9test::kNoVectorLast : kz9test::kIntra, quantizer);
        f.profile = layout.profile;
        f.multiPartition = layout.multiPartition;
        f.huffman = layout.huffman;
        FillRandom(f, rng);
        frames.push_back(writer.WriteFrame(f));
    }
    return frames;
}

// Collects the overrun reports of a decode.
struct ReportLog {
    std::vector<PartitionOverrun> reports;
    DecodeDiagnostics diagnostics{Record, this};

    static void Record(void* context, const PartitionOverrun& overrun) {
        static_cast<ReportLog*>(context)->reports.push_back(overrun);
    }
};

// Decodes a copy of the frame held in a buffer of exactly its size.
DecodeStatus Decode(DecoderInstance& d, const std::vector<uint8_t>& frame,
                    const DecodeDiagnostics* diagnostics = nullptr) {
    std::vector<uint8_t> exact(frame);
    return DecodeFrame(d, exact.empty() ? nullptr : exact.data(), exact.size(), diagnostics);
}

// Well-formed frames never run out of data, in every layout. The first partition's reader
// ends two bytes past its partition, and its position is counted from the partition's start:
// one-partition inter frames, whose partition starts at byte 1, are reported as overruns on
// perfectly good data, key frames (partition at byte 2) and two-partition frames are not.
TEST(DecodeStatusTest, WellFormedStreamsDecodeAndOnlyOnePartitionInterFramesReportAnOverrun) {
    std::mt19937 rng(17);
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        for (int stream = 0; stream < 20; ++stream) {
            DecoderInstancePtr d = CreateDecoderInstance(64, 48, PlainCodecRoutines());
            ASSERT_NE(d, nullptr);
            const auto frames = RandomStream(layout, rng, 4);
            for (size_t i = 0; i < frames.size(); ++i) {
                ReportLog log;
                const uint32_t counter = DecodedFrameCounter();
                ASSERT_EQ(Decode(*d, frames[i], &log.diagnostics), DecodeStatus::kDecoded)
                    << "stream " << stream << " frame " << i;
                const bool onePartitionInter =
                    i > 0 && layout.profile != 0 && !layout.multiPartition;
                ASSERT_EQ(log.reports.size(), onePartitionInter ? 1u : 0u) << "frame " << i;
                if (onePartitionInter) {
                    EXPECT_EQ(log.reports[0].frameCounter, counter);
                    EXPECT_EQ(log.reports[0].frameSize, frames[i].size());
                    EXPECT_EQ(log.reports[0].position, frames[i].size() + 1);
                }
            }
        }
    }
}

// Cutting any frame short by two bytes or more makes some partition need bytes it does not
// have: the frame is still decoded from zeros, and reported as such. Cuts that remove the key
// frame's size fields may refuse it instead; nothing reports a cut frame as simply decoded.
TEST(DecodeStatusTest, TruncatedFramesReportThatDataRanOut) {
    std::mt19937 rng(23);
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        const auto frames = RandomStream(layout, rng, 1);
        for (size_t i = 0; i < frames.size(); ++i) {
            const std::vector<uint8_t>& full = frames[i];
            for (size_t length = 1; length + 2 <= full.size(); ++length) {
                DecoderInstancePtr d = CreateDecoderInstance(64, 48, PlainCodecRoutines());
                ASSERT_NE(d, nullptr);
                if (i > 0) {
                    ASSERT_EQ(Decode(*d, frames[0]), DecodeStatus::kDecoded);
                }
                const std::vector<uint8_t> cut(full.begin(),
                                               full.begin() + static_cast<ptrdiff_t>(length));
                const DecodeStatus status = Decode(*d, cut);
                // With the raw header and the bytes of the size literals the frame decodes.
                const size_t header = 2 + (layout.profile == 0 || layout.multiPartition ? 2 : 0);
                if (i > 0 || length >= header + 8) {
                    ASSERT_EQ(status, DecodeStatus::kDecodedDataRanOut)
                        << "frame " << i << " cut to " << length << " of " << full.size();
                } else {
                    ASSERT_NE(status, DecodeStatus::kDecoded) << "cut to " << length;
                    ASSERT_NE(status, DecodeStatus::kInternalFault) << "cut to " << length;
                }
            }
        }
    }
}

// Each refusal names its reason and counts no frame; a refused size leaves no frame buffers.
TEST(DecodeStatusTest, RefusalsSayWhy) {
    StreamWriter writer;
    const std::vector<uint8_t> key = writer.WriteFrame(kz9test::KeyFrame(4, 4));
    const std::vector<uint8_t> inter =
        writer.WriteFrame(kz9test::InterFrame(writer, kz9test::kNoVectorLast));
    test::HeaderFields version;
    version.version = 7;
    test::HeaderFields empty;
    empty.codedRows = 0;
    test::HeaderFields huffman;
    huffman.profile = 3;
    huffman.multiPartition = 0;
    huffman.huffmanTokens = 1;

    enum class Setup { kNone, kCap, kFailedResize, kHugeHost };
    struct Case {
        const char* what;
        Setup setup;
        std::vector<uint8_t> frame;
        DecodeStatus expected;
    };
    const Case cases[] = {
        {"version 7", Setup::kNone, test::WriteFrameHeader(version), DecodeStatus::kRefusedVersion},
        {"no macroblock rows", Setup::kNone, test::WriteFrameHeader(empty),
         DecodeStatus::kRefusedPictureSize},
        {"above the cap", Setup::kCap, key, DecodeStatus::kRefusedPictureTooLarge},
        {"no memory", Setup::kHugeHost, key, DecodeStatus::kRefusedOutOfMemory},
        {"inter frame after a failed resize", Setup::kFailedResize, inter,
         DecodeStatus::kRefusedAwaitingKeyFrame},
        {"Huffman tokens in one partition", Setup::kNone, test::WriteFrameHeader(huffman),
         DecodeStatus::kRefusedHuffmanWithoutPartition},
        {"no data", Setup::kNone, {}, DecodeStatus::kBadArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecoderInstancePtr d = CreateDecoderInstance(32, 32, PlainCodecRoutines());
        ASSERT_NE(d, nullptr);
        if (c.setup == Setup::kCap || c.setup == Setup::kFailedResize) d->maxPictureArea = 48 * 48;
        if (c.setup == Setup::kFailedResize) {
            ASSERT_EQ(Decode(*d, key), DecodeStatus::kRefusedPictureTooLarge);
        }
        // A host size no allocator grants: the scaling buffer of the next resize fails.
        if (c.setup == Setup::kHugeHost) d->outputWidth = d->outputHeight = INT32_MAX;
        const uint32_t counter = DecodedFrameCounter();
        EXPECT_EQ(Decode(*d, c.frame), c.expected);
        EXPECT_EQ(DecodedFrameCounter(), counter);
        const bool sizeRefused = c.expected == DecodeStatus::kRefusedPictureSize ||
                                 c.expected == DecodeStatus::kRefusedPictureTooLarge ||
                                 c.expected == DecodeStatus::kRefusedOutOfMemory ||
                                 c.expected == DecodeStatus::kRefusedAwaitingKeyFrame;
        EXPECT_EQ(d->lastFrame.allocated(), !sizeRefused);
    }

    // A key frame that fits recovers from every size refusal.
    DecoderInstancePtr d = CreateDecoderInstance(32, 32, PlainCodecRoutines());
    ASSERT_NE(d, nullptr);
    d->maxPictureArea = 48 * 48;
    ASSERT_EQ(Decode(*d, key), DecodeStatus::kRefusedPictureTooLarge);
    d->maxPictureArea = 0;
    EXPECT_EQ(Decode(*d, key), DecodeStatus::kDecoded);
    EXPECT_EQ(Decode(*d, inter), DecodeStatus::kDecoded);
}

// The codec leaves the file system alone, whatever it decodes: garbage, cut frames, frames
// whose first partition is read far past their end, with and without a diagnostics sink.
TEST(DecodeStatusTest, TheCodecWritesNoFiles) {
    const char* tmp = std::getenv("KZ9_TEST_TMP");
    const std::filesystem::path directory =
        std::filesystem::path(tmp != nullptr ? tmp : std::filesystem::temp_directory_path()) /
        "codec_writes_nothing";
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);

    std::mt19937 rng(5);
    std::vector<std::vector<uint8_t>> frames;
    test::HeaderFields bare;
    frames.push_back(test::WriteFrameHeader(bare, 0));  // 6 macroblocks from no bytes at all
    for (const Layout& layout : kLayouts) {
        for (const auto& frame : RandomStream(layout, rng, 3)) {
            frames.push_back(frame);
            frames.emplace_back(frame.begin(),
                                frame.begin() + static_cast<ptrdiff_t>(frame.size() / 2));
        }
    }
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> garbage(1 + rng() % 120);
        for (uint8_t& b : garbage) b = static_cast<uint8_t>(rng());
        garbage[0] &= 0x7F;  // mostly key frames, so that macroblocks get decoded
        frames.push_back(garbage);
    }
    ReportLog log;
    DecoderInstancePtr d = CreateDecoderInstance(64, 48, PlainCodecRoutines());
    ASSERT_NE(d, nullptr);
    d->maxPictureArea = 128 * 128;
    for (size_t i = 0; i < frames.size(); ++i) {
        (void)Decode(*d, frames[i], i % 2 == 0 ? &log.diagnostics : nullptr);
    }
    const bool empty = std::filesystem::is_empty(directory);
    std::filesystem::current_path(previous);
    EXPECT_TRUE(empty) << "files appeared in " << directory;
    EXPECT_FALSE(log.reports.empty()) << "the overrun path was not reached";
}

}  // namespace
}  // namespace kz9
