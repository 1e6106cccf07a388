#include "encoder/bool_encoder.h"

namespace kz9 {

void PropagateBoolEncoderCarry(BoolEncoder& e) {
    // Once bytes were dropped the partition is unusable anyway; never touch past capacity.
    if (e.overflow) return;
    // The walk stops at the partition's first byte: the interval never reaches beyond it.
    for (uint32_t i = e.position; i-- > 0;) {
        if (e.buffer[i] != 0xFF) {
            ++e.buffer[i];
            return;
        }
        e.buffer[i] = 0;
    }
}

void StopBoolEncoder(BoolEncoder& e) {
    const int shift = -e.count;  // 1..24: brings the next byte to leave into bits 24..31
    const uint64_t wide = static_cast<uint64_t>(e.low) << shift;
    if (wide >> 32) PropagateBoolEncoderCarry(e);
    const auto low = static_cast<uint32_t>(wide);
    bool_encoder_detail::PutByte(e, low >> 24);
    bool_encoder_detail::PutByte(e, (low >> 16) & 0xFFu);
    bool_encoder_detail::PutByte(e, (low >> 8) & 0xFFu);
    bool_encoder_detail::PutByte(e, low & 0xFFu);
    e.low = 0;
    e.count = -24;
}

}  // namespace kz9
