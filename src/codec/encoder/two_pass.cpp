#include "encoder/two_pass.h"

namespace kz9 {

// Placeholders until the two passes land.
PassFileStatus OpenPassFiles(EncoderInstance&, bool) {
    return PassFileStatus::kOk;
}
void WriteFirstPassRow(EncoderInstance&) {}
void SecondPassLookAhead(EncoderInstance&) {}
void ClosePassFiles(EncoderInstance&) {}

}  // namespace kz9
