// kz9 decode --via-driver, the way a host decodes: every frame goes through the driver's
// message interface (open, query, begin, one decompress message per frame into a host buffer
// that is kept from frame to frame, end, close). The settings travel as a host sends them, in
// state option blobs once the first (empty, hurried) decompress has made the decoder object.
// Open still reads the registry, whose white dots and simulated loss have no other door: it gets
// an empty store of its own. The decompress message answers 0 whatever the decoder made of the
// frame, so a refused frame is recognised as a host would see it: nothing was drawn into the
// buffer; a frame whose data ran out is known by the line the driver appends to
// "badframes.stt" in the current folder, which is a scratch folder for the run.

#include <optional>
#include <string>
#include <vector>

#include "decode.h"
#include "decode_common.h"
#include "driver_host.h"

namespace kz9tool {

int RunDriverDecode(const Options& options, std::span<const uint8_t> file,
                    const StreamFrames& stream, int width, int height) {
    // The paths are the user's, from the folder the run started in.
    Options o = options;
    o.output = Absolute(o.output);
    o.pngPrefix = Absolute(o.pngPrefix);
    const DriverScratch scratch;
    if (!scratch.Ready()) {
        std::fprintf(stderr, "kz9 decode: a scratch folder for the driver: %s\n",
                     scratch.error().c_str());
        return kExitFailure;
    }
    // Destroyed before the scratch folder goes, so that they close their instances in it.
    std::optional<HostDecoder> host;
    std::optional<HostDecoder> rgb;
    if (!o.output.empty() || o.md5) host.emplace(o, *o.format, width, height, o.topDown);
    if (o.Png()) rgb.emplace(o, kRgb24, width, height, false);
    return DecodeFrames(o, file, stream, width, height, host, rgb);
}

}  // namespace kz9tool
