#include "core/common/datetime.hpp"

#include <cstdio>

namespace tallyhand {
namespace {

// Inverse of days_from_civil (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::string format_utc(std::int64_t secs, long frac, int digits) {
    std::int64_t days = floor_div(secs, 86400);
    std::int64_t rem = secs - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%0*ldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem % 3600 / 60),
                  static_cast<long long>(rem % 60), digits, frac);
    return buf;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = ((m <= 2 ? 153 * m + 1836 : 153 * m) - 457) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

std::string format_utc_micros(std::int64_t unix_us) {
    std::int64_t secs = floor_div(unix_us, 1000000);
    return format_utc(secs, static_cast<long>(unix_us - secs * 1000000), 6);
}

std::string format_utc_millis(std::uint64_t unix_ms) {
    auto ms = static_cast<std::int64_t>(unix_ms);
    std::int64_t secs = floor_div(ms, 1000);
    return format_utc(secs, static_cast<long>(ms - secs * 1000), 3);
}

}  // namespace tallyhand
