#pragma once

// The driver as a host meets it: its messages sent as the exported DriverProc runs them, a
// decompressing instance with its host buffer, and the scratch surroundings every run gives the
// driver: an empty registry store of its own (open reads the registry) and a current folder
// for the diagnostic files it appends to ("badframes.stt", "test.raw", "section.stt"), either
// the folder the user named or a scratch folder that is removed at the end.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "decode_common.h"
#include "platform/vfw_types.h"

namespace kz9tool {

LRESULT Send(DWORD_PTR id, UINT message, const void* p1 = nullptr, const void* p2 = nullptr);

// Sends a state option blob (code, value) for the instance's FourCC; true when it was taken.
[[nodiscard]] bool SendOption(DWORD_PTR id, uint32_t fourCC, int32_t code, int32_t value);

// A path as seen from the folder the run started in, so that it stays valid after the driver's
// folder becomes the current one.
[[nodiscard]] std::string Absolute(const std::string& path);

class DriverScratch {
  public:
    // diagnostics: the folder for the driver's files; empty for a scratch folder.
    explicit DriverScratch(const std::string& diagnostics = {});
    ~DriverScratch();
    DriverScratch(const DriverScratch&) = delete;
    DriverScratch& operator=(const DriverScratch&) = delete;

    [[nodiscard]] bool Ready() const { return ready_; }
    [[nodiscard]] const std::string& error() const { return error_; }
    // A file in the scratch folder (gone at the end).
    [[nodiscard]] std::string ScratchFile(const std::string& name) const;

  private:
    std::filesystem::path scratch_;
    std::filesystem::path previous_;
    bool ready_ = false;
    std::string error_;
};

// Whether a frame's first partition ran out, judged from where its reader ended (the position
// the driver writes to "badframes.stt": bytes loaded from the partition's start, the first four
// included). The encoder's partition of L bytes leaves the reader at L + 2 exactly, holding two
// bytes beyond the partition that no decision reads; the driver, comparing with the whole
// frame's size, logs that for every single-partition inter frame (one byte of header). Only a
// reader beyond L + 2 was given fewer bytes than the encoder wrote for the bits it used.
// profile: that of the last key frame (Simple Profile frames always have two partitions).
[[nodiscard]] bool FirstPartitionRanOut(std::span<const uint8_t> frame, int profile,
                                        uint32_t position);

// One decompressing instance of the driver with its host buffer.
class HostDecoder {
  public:
    HostDecoder(const Options& o, const Format& format, int width, int height, bool topDown);
    ~HostDecoder();
    HostDecoder(const HostDecoder&) = delete;
    HostDecoder& operator=(const HostDecoder&) = delete;

    // Open, query, begin, make the decoder object and send it the settings; the error text
    // when the driver refuses.
    [[nodiscard]] const char* Start();
    // One frame's decompress message. The last picture drawn by a frame that is not a repeat
    // request, and every picture after it, become picture(): a repeat before any picture has
    // nothing of the stream's to show.
    [[nodiscard]] FrameReport Decompress(std::span<const uint8_t> frame, bool repeat);

    [[nodiscard]] bool HavePicture() const { return havePicture_; }
    [[nodiscard]] int pictureWidth() const { return input_.biWidth; }
    [[nodiscard]] int pictureHeight() const { return input_.biHeight; }
    [[nodiscard]] std::span<const uint8_t> picture() const { return picture_; }
    [[nodiscard]] const BufferGeometry& geometry() const { return geometry_; }

  private:
    struct OutputHeader {
        BITMAPINFOHEADER header{};
        std::array<DWORD, 3> masks{};
    };
    static OutputHeader MakeOutputHeader(const Format& f, int width, int height, bool topDown);
    [[nodiscard]] bool DecompressMessage(std::span<const uint8_t> frame, DWORD flags);

    const Options& options_;
    BITMAPINFOHEADER input_{};
    OutputHeader output_;
    BufferGeometry geometry_;
    std::vector<uint8_t> canary_;
    std::vector<uint8_t> buffer_;   // the host buffer the driver draws into
    std::vector<uint8_t> picture_;  // the last picture drawn
    std::vector<uint8_t> copy_;
    DWORD_PTR id_ = 0;
    bool havePicture_ = false;
    int profile_ = 0;
};

}  // namespace kz9tool
