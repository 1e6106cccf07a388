#pragma once

// The progress line on standard error, rewritten in place at most four times a second while
// standard error is a terminal: frame n/N, frames per second, data rate (kilobits of 1024
// bits per second of the stream) and the time left when N is known.

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace kz9tool {

class Progress {
  public:
    Progress(bool show, const char* label, std::optional<uint64_t> total, double fps)
        : show_(show),
          label_(label),
          total_(total),
          fps_(fps),
          start_(std::chrono::steady_clock::now()) {}
    [[nodiscard]] bool show() const { return show_; }
    void Update(uint64_t frames, uint64_t bytes, bool last = false) {
        if (!show_) return;
        const auto now = std::chrono::steady_clock::now();
        if (!last && now - shown_ < std::chrono::milliseconds(250)) return;
        shown_ = now;
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        const double speed = elapsed > 0 ? static_cast<double>(frames) / elapsed : 0;
        const double kbits =
            frames > 0 ? static_cast<double>(bytes) * 8 / 1024 * fps_ / static_cast<double>(frames)
                       : 0;
        char total[32] = "";
        char eta[32] = "";
        if (total_ && *total_ >= frames) {
            std::snprintf(total, sizeof total, "/%" PRIu64, *total_);
            if (speed > 0) {
                const auto left =
                    static_cast<long>(static_cast<double>(*total_ - frames) / speed + 0.5);
                std::snprintf(eta, sizeof eta, "  eta %ld:%02ld", left / 60, left % 60);
            }
        }
        std::fprintf(stderr, "\r%sframe %" PRIu64 "%s  %.1f fps  %.1f kbit/s%s\033[K", label_,
                     frames, total, speed, kbits, eta);
        if (last) std::fputc('\n', stderr);
        std::fflush(stderr);
    }

  private:
    bool show_;
    const char* label_;
    std::optional<uint64_t> total_;
    double fps_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point shown_{};
};

}  // namespace kz9tool
