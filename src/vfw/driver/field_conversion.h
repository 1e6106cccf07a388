#pragma once

// Conversion of an interlaced picture as two fields: each field is converted as a picture of
// its own, with doubled strides and halved heights, into every second host row.

#include <cstdint>

#include "convert/output_surface.h"

namespace kz9 {

// Converts the second field first (the picture row below the top one, one host row down),
// then the first. record describes the whole picture from its top row, as the output step
// hands it to a converter.
void ConvertFieldByField(ConvertRoutine convert, uint8_t* destination, int32_t pitch,
                         const ConverterPicture& record);

}  // namespace kz9
