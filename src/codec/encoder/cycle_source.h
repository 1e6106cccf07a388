#pragma once

// Where the realtime speed control reads the cycle counter: the processor's, or a source a
// caller injects so that the times, and with them every realtime decision, repeat exactly.

#include <cstdint>

#include "dsp/processor.h"

namespace kz9 {

struct CycleSource {
    uint32_t (*read)(void* context) = nullptr;  // null: the processor's counter
    void* context = nullptr;
};

[[nodiscard]] inline uint32_t ReadCycles(const CycleSource& source) noexcept {
    return source.read != nullptr ? source.read(source.context) : ReadCycleCounter();
}

}  // namespace kz9
