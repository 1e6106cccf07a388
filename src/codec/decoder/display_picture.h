#pragma once

// The picture shown for the last decoded frame: post-processed at the level asked for (or
// deinterlaced when only that is due), luma clamped, and scaled up into the scaling buffer when
// it was coded below the host's size. The result is a view into the instance's buffers, with
// no host surface involved; it stays valid until the next decode or display call.
//
// Two steps, so that a caller can draw into the post-processed frame between them (the
// driver's overlays); PrepareDisplayPicture runs both.

#include <array>
#include <cstdint>

namespace kz9 {

struct DecoderInstance;

// Levels above these ask for an overlay and pass the level less the offset to the
// post-processor.
inline constexpr int32_t kStatisticsOverlayLevel = 100;
inline constexpr int32_t kModeOverlayLevel = 200;

enum class DisplayOverlay : int32_t { kNone, kStatistics, kModes };

struct DisplayLevel {
    int32_t postProcessingLevel = 0;  // what the post-processor runs
    DisplayOverlay overlay = DisplayOverlay::kNone;
};

[[nodiscard]] constexpr DisplayLevel SplitDisplayLevel(int32_t requested) {
    if (requested > kModeOverlayLevel) {
        return {requested - kModeOverlayLevel, DisplayOverlay::kModes};
    }
    if (requested > kStatisticsOverlayLevel) {
        return {requested - kStatisticsOverlayLevel, DisplayOverlay::kStatistics};
    }
    return {requested, DisplayOverlay::kNone};
}

// Planes are stored bottom row first (row 0 is the first row decoded, the lowest address);
// plane 0 is luma, 1 and 2 are U and V.
struct DisplayPicture {
    std::array<const uint8_t*, 3> planes{};  // the view's first row and column
    std::array<int32_t, 3> strides{};
    int32_t width = 0;  // of the view: the coded size, or the host's size when scaled
    int32_t height = 0;
    int32_t chromaWidth = 0;
    int32_t chromaHeight = 0;
    int32_t codedWidth = 0;  // of the frame as decoded
    int32_t codedHeight = 0;
    int32_t displayWidth = 0;  // as the last key frame announced it
    int32_t displayHeight = 0;
};

// What the display picture of one decoded frame is made from, taken as the frame is decoded,
// so that the picture can be made while the next frame decodes: decoding reads the last frame
// and writes only the other buffer, which it swaps in at the end. The block info is not taken:
// the decoder writes it only when it resizes.
struct DisplaySource {
    const uint8_t* frame = nullptr;  // base of a buffer laid out as the instance's frames
    int32_t version = 0;
    int32_t frameType = 0;
    int32_t interlaced = 0;
    int32_t averageQuantizer = 0;
};

// The last frame decoded, with the header fields it was decoded with.
[[nodiscard]] DisplaySource LastFrameSource(const DecoderInstance& instance);

// False while the instance has no frames to show (after a failed resize).
[[nodiscard]] bool HasDisplayFrames(const DecoderInstance& instance);

struct DisplayPostProcessing {
    DisplayLevel level;
    bool ran = false;  // the post-processed frame holds this output's picture
};

// Step one (HasDisplayFrames must hold): runs the post-processor on the last frame for the
// requested level, or for level 0 when the stream is interlaced and deinterlacing is due.
[[nodiscard]] DisplayPostProcessing PostProcessForDisplay(DecoderInstance& instance,
                                                          int32_t requestedLevel);
// The same for a frame taken earlier; the instance's size, post-processor and options must be
// those the frame was decoded with.
[[nodiscard]] DisplayPostProcessing PostProcessForDisplay(DecoderInstance& instance,
                                                          int32_t requestedLevel,
                                                          const DisplaySource& source);

// Step two: the clamp, then the view of the frame to show, scaled when the host's size is
// larger than the coded one. False when the scaler draws nothing (an unsupported ratio,
// scaling mode 3, no scaling buffer).
[[nodiscard]] bool FinishDisplayPicture(DecoderInstance& instance,
                                        const DisplayPostProcessing& postProcessing,
                                        DisplayPicture& picture);
[[nodiscard]] bool FinishDisplayPicture(DecoderInstance& instance,
                                        const DisplayPostProcessing& postProcessing,
                                        const DisplaySource& source, DisplayPicture& picture);

// Step two without the scaling: the clamp, then the view of the frame to show at its coded
// size, for callers that compare pictures as coded. The clamp is the same whichever step two
// runs, so both may follow one step one.
void FinishCodedPicture(DecoderInstance& instance, const DisplayPostProcessing& postProcessing,
                        DisplayPicture& picture);
void FinishCodedPicture(DecoderInstance& instance, const DisplayPostProcessing& postProcessing,
                        const DisplaySource& source, DisplayPicture& picture);

// The source frame itself at its coded size, as decoded.
void DescribeSourceFrame(const DecoderInstance& instance, const DisplaySource& source,
                         DisplayPicture& picture);

// Both steps; false when there is nothing to show.
[[nodiscard]] bool PrepareDisplayPicture(DecoderInstance& instance, int32_t requestedLevel,
                                         DisplayPicture& picture);

}  // namespace kz9
