/*
 * Gives C callers the version, as a number and as text, and a readable text for each status code.
 * The strings are literals, so they stay valid and must not be freed.
 */
#include <cstdint>

#include "api/enum_value.h"
#include "kz9/kz9.h"

extern "C" {

uint32_t kz9_version(void) {
    return KZ9_VERSION_NUMBER(KZ9_VERSION_MAJOR, KZ9_VERSION_MINOR, KZ9_VERSION_PATCH);
}

const char* kz9_version_string(void) {
// Two steps are needed: the outer macro expands its argument to the number before # quotes it; a
// single one would yield the macro's name.
#define KZ9_TEXT2(x) #x
#define KZ9_TEXT(x) KZ9_TEXT2(x)
    return KZ9_TEXT(KZ9_VERSION_MAJOR) "." KZ9_TEXT(KZ9_VERSION_MINOR) "." KZ9_TEXT(
        KZ9_VERSION_PATCH);
#undef KZ9_TEXT
#undef KZ9_TEXT2
}

const char* kz9_status_string(kz9_status status) {
    switch (kz9::api::EnumValue(status)) {
        case KZ9_OK:
            return "ok";
        case KZ9_DATA_RAN_OUT:
            return "decoded, but the frame's data ran out";
        case KZ9_NO_PICTURE:
            return "no picture yet";
        case KZ9_REFUSED_VERSION:
            return "refused: unknown bitstream version";
        case KZ9_REFUSED_SIZE:
            return "refused: picture size";
        case KZ9_REFUSED_ALLOCATION:
            return "refused: out of memory";
        case KZ9_REFUSED_STREAM:
            return "refused: the stream cannot be decoded from here";
        case KZ9_INTERNAL_ERROR:
            return "internal error";
        case KZ9_BAD_ARGUMENT:
            return "bad argument";
        case KZ9_UNSUPPORTED:
            return "unsupported";
        case KZ9_OUTPUT_FULL:
            return "the frame does not fit its buffer";
    }
    // Reached by integers that name no status, so the result is never null.
    return "unknown status";
}

}  // extern "C"
