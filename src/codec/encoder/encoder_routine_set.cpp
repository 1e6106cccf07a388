/*
 * Fills the decoder's and the encoder's routine tables from one processor selection, and keeps a
 * shared set made from a default selection.
 */
#include "encoder/encoder_routine_set.h"

namespace kz9 {

void InitEncoderRoutineSet(EncoderRoutineSet& routines,
                           const ProcessorSelection& selection) noexcept {
    InitCodecRoutines(routines.codec, selection);
    InitEncoderRoutines(routines.encoder, FeaturesOfClass(selection.processorClass),
                        selection.simdLevel);
}

const EncoderRoutineSet& PlainEncoderRoutineSet() noexcept {
    // Built once, on the first call; C++ makes this initialisation thread-safe.
    static const EncoderRoutineSet kPlain = [] {
        EncoderRoutineSet routines{};
        InitEncoderRoutineSet(routines, ProcessorSelection{});
        return routines;
    }();
    return kPlain;
}

}  // namespace kz9
