/*
 * Turns one conversion of an interlaced picture into two calls of the same routine whose output
 * rows interleave in the destination.
 */
#include "driver/field_conversion.h"

namespace kz9 {

void ConvertFieldByField(ConvertRoutine convert, uint8_t* destination, int32_t pitch,
                         const ConverterPicture& record) {
    ConverterPicture field = record;
    field.lumaStride *= 2;
    field.chromaStride *= 2;
    field.lumaHeight /= 2;
    field.chromaHeight /= 2;
    ConverterPicture second = field;
    // Moves by the record's undoubled stride, one picture row: with a stride of 176 the start
    // shifts by 176 while each field steps 352.
    second.lumaPlane -= record.lumaStride;
    second.cbPlane -= record.chromaStride;
    second.crPlane -= record.chromaStride;
    convert(destination + pitch, pitch * 2, second);
    convert(destination, pitch * 2, field);
}

}  // namespace kz9
