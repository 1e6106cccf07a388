// Y4M reader fuzz target: any bytes as kz9 encode's input, read picture by picture as a Y4M
// stream (or, when the signature does not match, as raw I420 of a small size).
//
// Built with -fsanitize=fuzzer by the fuzz preset; the corpus is replayed by the tools tests.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "picture_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A fresh buffer of the exact size, so that a read past the end is caught.
    std::vector<uint8_t> copy(data, data + size);
    std::FILE* in = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "rb");
    if (in == nullptr) return 0;
    kz9tool::PictureSource s;
    const kz9tool::RawGeometry raw{16, 16, 0, 0};
    if (kz9tool::OpenPictureStream(in, "fuzz", raw, s).empty() &&
        s.pictureBytes <= (size_t{4} << 20)) {
        std::vector<uint8_t> picture;
        std::string error;
        for (int n = 0; n < 64; ++n) {
            if (kz9tool::ReadPicture(s, picture, error) != kz9tool::ReadResult::kPicture) break;
        }
    }
    std::fclose(in);
    return 0;
}
