/*
 * Appends one line of text per reported overrun, opening and closing the file each time so that no
 * handle stays open between reports.
 */
#include "driver/bad_frames_log.h"

#include <cstdio>

namespace kz9 {
namespace {

void AppendLine(void* /*context*/, const PartitionOverrun& overrun) {
    AppendBadFrameLine(overrun);
}

// The null context is fine because AppendLine ignores it.
constexpr DecodeDiagnostics kBadFramesLog{AppendLine, nullptr};

}  // namespace

void AppendBadFrameLine(const PartitionOverrun& overrun) {
    std::FILE* file = std::fopen("badframes.stt", "a");
    if (file == nullptr) return;
    std::fprintf(file, "%8d %8d %8d \n", static_cast<int>(overrun.frameCounter),
                 static_cast<int>(overrun.position), static_cast<int>(overrun.frameSize));
    std::fclose(file);
}

const DecodeDiagnostics& BadFramesLog() {
    return kBadFramesLog;
}

}  // namespace kz9
