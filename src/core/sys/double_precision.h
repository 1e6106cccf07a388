#pragma once

// Rate control decides stream bits with double arithmetic. On 32-bit x86 the x87 unit computes
// with a 64-bit mantissa unless told otherwise, so a near-tie could pick another quantiser than
// the SSE arithmetic of 64-bit builds does. While a guard lives, x87 operations round to the
// 53-bit mantissa of a double, which makes +, -, *, / and sqrt give the same results as SSE
// (no value rate control handles comes near the exponent limits where the two still differ).
// Elsewhere the guard does nothing.

#include <cstdint>

namespace kz9 {

class DoublePrecisionGuard {
  public:
#if (defined(__i386__) || defined(_M_IX86)) && defined(__GNUC__)
    DoublePrecisionGuard() noexcept {
        __asm__ __volatile__("fnstcw %0" : "=m"(saved_));
        const uint16_t wanted = static_cast<uint16_t>((saved_ & ~kPrecisionMask) | kDouble53);
        __asm__ __volatile__("fldcw %0" : : "m"(wanted));
    }
    ~DoublePrecisionGuard() {
        __asm__ __volatile__("fldcw %0" : : "m"(saved_));
    }

  private:
    static constexpr uint16_t kPrecisionMask = 0x0300;
    static constexpr uint16_t kDouble53 = 0x0200;
    uint16_t saved_ = 0;
#else
    // User-provided, so that a guard is not an unused variable.
    DoublePrecisionGuard() noexcept {}
    ~DoublePrecisionGuard() {}
#endif
    DoublePrecisionGuard(const DoublePrecisionGuard&) = delete;
    DoublePrecisionGuard& operator=(const DoublePrecisionGuard&) = delete;
};

}  // namespace kz9
