#pragma once

// Load adaptation: the post-processing level for each output, chosen from the smoothed times
// of decoding, of each level's post-processing and of the conversion, so that the three stay
// within the instance's cpuFree share of about 31 ms per frame; and the timing that feeds it.

#include <cstddef>
#include <cstdint>

namespace kz9 {

struct DecoderInstance;

// The level to use for this output, from the timing slots; stores it as the instance's level
// (and may reset the smoothed decode time). With cpuFree 0 the level stays as it is.
int32_t AdaptPostProcessingLevel(DecoderInstance& instance);

// Index of a level's timing slot.
[[nodiscard]] constexpr size_t LevelTimeSlot(int32_t level) {
    return static_cast<size_t>(((level % 10) + 10) % 10);
}

// Cycle counts measured around the post-processor (ran: whether it ran for this output; the
// slot then takes 0) and around the conversion, smoothed into the instance's times.
void RecordPostProcessingTime(DecoderInstance& instance, int32_t level, bool ran, uint32_t cycles);
void RecordOutputTime(DecoderInstance& instance, uint32_t cycles);

}  // namespace kz9
