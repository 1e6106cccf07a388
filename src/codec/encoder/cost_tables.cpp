#include "encoder/cost_tables.h"

#include "encoder/bool_encoder.h"
#include "encoder/mode_writer.h"

namespace kz9 {

// Both tables price the writers themselves, run on an encoder that only counts, so that the
// costs follow the syntax exactly.

void BuildMotionVectorCostTable(MotionVectorCostTable& table, const ModeState& m) {
    BoolEncoder e;
    e.costOnly = 1;
    for (int c = 0; c < kVectorComponentCount; ++c) {
        for (int v = -255; v <= 255; ++v) {
            e.costSum = 0;
            WriteVectorComponent(e, m, c, v);
            table.cost[static_cast<size_t>(c)][static_cast<size_t>(v + 255)] =
                static_cast<int32_t>(e.costSum / 4);
        }
    }
}

void BuildModeCostTable(ModeCostTable& table, const ModeState& m) {
    BoolEncoder e;
    e.costOnly = 1;
    for (int k = 0; k < kCodingModeCount; ++k) {
        const auto mode = static_cast<CodingMode>(k);
        e.costSum = 0;
        WriteModeSymbol(e, m, 0, mode, mode);
        table.sameAsPrevious[static_cast<size_t>(k)] = static_cast<int32_t>(e.costSum / 4);
        e.costSum = 0;
        WriteModeSymbol(e, m, 0, k == 0 ? CodingMode::Intra : CodingMode::InterNoVectorLast, mode);
        table.general[static_cast<size_t>(k)] = static_cast<int32_t>(e.costSum / 4);
    }
}

}  // namespace kz9
