/*
 * Fills the luma and chroma factor tables for a quantizer index and skips that work while the AC
 * step equals the one last applied. MarkDequantUnbuilt clears the remembered step, so the next
 * SetQuantizer refills both tables.
 */
#include "decoder/dequant.h"

#include <algorithm>
#include <new>

namespace kz9 {

std::unique_ptr<DequantState> CreateDequantState(const CoefficientLayout& layout) noexcept {
    std::unique_ptr<DequantState> state;
    try {
        state = std::make_unique<DequantState>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // Only the address is kept, so the layout must outlive the state.
    state->layout = &layout;
    return state;
}

void DestroyDequantState(std::unique_ptr<DequantState>& state) noexcept {
    state.reset();
}

void MarkDequantUnbuilt(DequantState& state) noexcept {
    state.appliedAcStep = 0;
}

void SetQuantizer(DequantState& state, int quantizerIndex) noexcept {
    const int q = std::clamp(quantizerIndex, 0, kQuantizerIndexCount - 1);
    state.quantizerIndex = q;
    const int acStep = kAcStep[static_cast<size_t>(q)];
    // acStep is strictly decreasing in q, so an unchanged step means unchanged tables.
    if (acStep == state.appliedAcStep) return;
    const auto ac = static_cast<int16_t>(4 * acStep);
    const auto dc = static_cast<int16_t>(4 * kDcStep[static_cast<size_t>(q)]);
    state.luma.fill(ac);
    // Overwrites one entry of the AC fill, so it must follow it: index 0 gives AC 376 and DC 188.
    state.luma[state.layout->position[0]] = dc;
    state.chroma = state.luma;
    state.appliedAcStep = acStep;
}

}  // namespace kz9
