#include "encoder/pass_stats_file.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "encoder/encoder_instance.h"

namespace kz9 {

namespace {

// The longest number a row may hold: a 32-bit integer or a value within kMaxPassStatsMagnitude
// takes well under this, in any layout the writer produces.
constexpr size_t kMaxTokenLength = 64;

[[nodiscard]] bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

[[nodiscard]] bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

[[nodiscard]] int NextChar(std::FILE* file, PassStatsCursor& cursor) {
    if (cursor.readAhead != kNoReadAhead) {
        const int c = cursor.readAhead;
        cursor.readAhead = kNoReadAhead;
        return c;
    }
    return std::getc(file);
}

struct Token {
    std::array<char, kMaxTokenLength> text{};
    size_t length = 0;
    bool atEnd = false;  // the token ran to the end of the file

    [[nodiscard]] std::string_view View() const { return {text.data(), length}; }
};

// The next run of characters between white space; false when there is none or it is too long
// to be a number. The white space that ends it is consumed.
[[nodiscard]] bool ReadToken(std::FILE* file, PassStatsCursor& cursor, Token& token) {
    int c = NextChar(file, cursor);
    while (IsSpace(c)) c = NextChar(file, cursor);
    if (c == EOF) return false;
    token.length = 0;
    while (c != EOF && !IsSpace(c)) {
        if (token.length == token.text.size()) return false;
        token.text[token.length++] = static_cast<char>(c);
        c = NextChar(file, cursor);
    }
    token.atEnd = c == EOF;
    return true;
}

// "%d": an optional sign and decimal digits, within 32 bits.
[[nodiscard]] bool ParseInteger(std::string_view s, int32_t& value) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return false;
    int64_t magnitude = 0;
    for (; i < s.size(); ++i) {
        if (!IsDigit(s[i])) return false;
        magnitude = magnitude * 10 + (s[i] - '0');
        if (magnitude > int64_t{INT32_MAX} + 1) return false;
    }
    const int64_t v = negative ? -magnitude : magnitude;
    if (v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// "%lg" restricted to plain decimals (digits, a point, an exponent): what the writer's "%f"
// produces. Infinities, NaNs and hexadecimal forms are refused, as are values beyond the bound.
[[nodiscard]] bool ParseReal(std::string_view s, double& value) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const size_t exponentStart = i;
        while (i < s.size() && IsDigit(s[i])) ++i;
        if (i == exponentStart) return false;
    }
    if (i != s.size()) return false;
    // The conversion reads no leading '+'.
    const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
    const char* end = s.data() + s.size();
    double v = 0;
    const auto [stop, error] = std::from_chars(begin, end, v, std::chars_format::general);
    if (error != std::errc() || stop != end) return false;
    if (!std::isfinite(v) || std::fabs(v) > kMaxPassStatsMagnitude) return false;
    value = v;
    return true;
}

}  // namespace

bool WritePassStatsHeader(std::FILE* file) {
    return std::fprintf(file,
                        "%8s %8s %8s %8s %12s %12s %12s %12s %12s %12s %12s %12s %12s %12s \n", "",
                        "#", "key", "golden", "bits/mb", "sq bits/mb", "Inter", "Intra", "Motion",
                        "VarX", "VarY", "%Motion", "%NewMotion", "%Golden") > 0;
}

bool WritePassStatsRow(std::FILE* file, const FirstPassStats& r) {
    return std::fprintf(file,
                        "%8d %8d %8d %8d %12.04f %12.04f %12.04f %12.04f %12.04f %12.04f %12.04f "
                        "%12.04f %12.04f %12.04f \n",
                        r.frameNumber, r.count, r.key, r.golden, r.bitsPerMb, r.squareBitsPerMb,
                        r.inter, r.intra, r.motion, r.varX, r.varY, r.motionPercent,
                        r.newMotionPercent, r.goldenPercent) > 0;
}

PassStatsRead ReadPassStatsRow(std::FILE* file, PassStatsCursor& cursor, FirstPassStats& row) {
    if (cursor.ended) return PassStatsRead::kNoRow;
    FirstPassStats r;
    const std::array<int32_t*, 4> integers = {&r.frameNumber, &r.count, &r.key, &r.golden};
    const std::array<double*, 10> reals = {&r.bitsPerMb,    &r.squareBitsPerMb, &r.inter,
                                           &r.intra,        &r.motion,          &r.varX,
                                           &r.varY,         &r.motionPercent,   &r.newMotionPercent,
                                           &r.goldenPercent};
    Token token;
    const auto refuse = [&cursor] {
        cursor.ended = true;
        return PassStatsRead::kNoRow;
    };
    for (int32_t* field : integers) {
        if (!ReadToken(file, cursor, token) || !ParseInteger(token.View(), *field)) return refuse();
    }
    for (double* field : reals) {
        if (!ReadToken(file, cursor, token) || !ParseReal(token.View(), *field)) return refuse();
    }
    row = r;
    if (token.atEnd) return PassStatsRead::kLastRow;
    // The white space after the row belongs to it, so that the end of the file shows at once.
    int c = NextChar(file, cursor);
    while (IsSpace(c)) c = NextChar(file, cursor);
    if (c == EOF) return PassStatsRead::kLastRow;
    cursor.readAhead = c;
    return PassStatsRead::kRow;
}

bool SkipPassStatsLine(std::FILE* file, PassStatsCursor& cursor) {
    int c = NextChar(file, cursor);
    if (c == EOF) return false;
    for (int32_t taken = 1; c != '\n' && taken < kPassStatsHeaderLineLimit; ++taken) {
        c = NextChar(file, cursor);
        if (c == EOF) break;
    }
    return true;
}

std::optional<PassStatsPosition> GetPassStatsPosition(std::FILE* file,
                                                      const PassStatsCursor& cursor) {
    PassStatsPosition position;
    if (std::fgetpos(file, &position.file) != 0) return std::nullopt;
    position.readAhead = cursor.readAhead;
    position.ended = cursor.ended;
    return position;
}

void SetPassStatsPosition(std::FILE* file, PassStatsCursor& cursor,
                          const std::optional<PassStatsPosition>& position) {
    if (!position || std::fsetpos(file, &position->file) != 0) {
        cursor.ended = true;
        return;
    }
    cursor.readAhead = position->readAhead;
    cursor.ended = position->ended;
}

}  // namespace kz9
