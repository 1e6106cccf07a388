// The raw reconstruction dump "test.raw".
#include "driver/reconstruction_dump.h"
#include "decoder/codec_routines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "decoder/decode_frame.h"
#include "decoder/decoder_instance.h"
#include "driver/load_init.h"
#include "support/stream_writer.h"

namespace kz9 {
namespace {

// Decodes one 32 x 16 key frame, dumps it twice and expects "test.raw" to hold two identical
// copies of the decoder's last frame buffer, borders included. The dump goes to the working
// folder, so the test moves into a scratch folder first and back once the file is read.
TEST(ReconstructionDumpTest, AppendsTheLastFrameAsItLiesInMemory) {
    EnsureLibraryInitialised();
    const char* tmp = std::getenv("KZ9_TEST_TMP");
    const std::filesystem::path directory =
        std::filesystem::path(tmp != nullptr ? tmp : std::filesystem::temp_directory_path()) /
        "reconstruction_dump";
    std::filesystem::create_directories(directory);
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    // The dump appends, so a file left by an earlier run would break the size check.
    std::filesystem::remove("test.raw");

    DecoderInstancePtr d = CreateDecoderInstance(32, 16, PlainCodecRoutines());
    ASSERT_NE(d, nullptr);
    kz9test::StreamWriter writer;
    kz9test::FrameSpec key = kz9test::KeyFrame(2, 1, 20);
    key.macroblocks[1].blocks[3] = kz9test::DcBlock(-25);
    const std::vector<uint8_t> frame = writer.WriteFrame(key);
    ASSERT_EQ(DecodeFrame(*d, frame.data(), frame.size()), DecodeStatus::kDecoded);
    // No decode comes between the two calls, so both copies must match the same `lastFrame`.
    DumpReconstruction(*d);
    DumpReconstruction(*d);
    std::ifstream in("test.raw", std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    // Restored before the checks below, so their failure cannot leave later tests in the scratch
    // folder.
    std::filesystem::current_path(previous);
    // Luma, U and V, each with its border, and nothing between frames.
    const size_t size = (16 + 96) * (32 + 96) + 2 * ((16 + 96) * (32 + 96) / 4);
    // 112 x 128 = 14336 luma bytes plus 2 x 3584 chroma bytes give 21504, so the file holds 43008.
    ASSERT_EQ(d->lastFrame.frameSize, size);
    ASSERT_EQ(bytes.size(), 2 * size);
    for (size_t copy = 0; copy < 2; ++copy) {
        // The comparison runs from the start of plane 0 through all three planes, which must
        // therefore be contiguous.
        EXPECT_EQ(std::memcmp(bytes.data() + copy * size, d->lastFrame.Plane(0), size), 0);
    }
}

}  // namespace
}  // namespace kz9
