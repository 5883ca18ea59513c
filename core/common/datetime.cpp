#include "core/common/datetime.hpp"

#include <cstdio>
#include <vector>

namespace tallyhand {
namespace {

// The proleptic Gregorian date of a day counted from 1970-01-01.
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

// Overflow-checked signed 64-bit arithmetic: every step of the date-time
// reading must give no result rather than wrap.
bool add(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool sub(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_sub_overflow(a, b, &out); }
bool mul(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// An optional "+" or "-", then one or more ASCII digits, nothing else, within
// the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Accumulate towards the sign so that INT64_MIN itself is readable.
        const std::int64_t d = c - '0';
        if (!mul(v, 10, v)) return std::nullopt;
        if (!(negative ? sub(v, d, v) : add(v, d, v))) return std::nullopt;
    }
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

std::optional<std::int64_t> checked_days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // m is 1..12 and d 1..31 here, so only terms with the year can overflow.
    if (m <= 2 && !sub(y, 1, y)) return std::nullopt;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;  // 0..399, cannot overflow
    const std::int64_t doy = ((m <= 2 ? 153 * m + 1836 : 153 * m) - 457) / 5 + d - 1;
    std::int64_t days;
    if (!mul(era, 146097, days)) return std::nullopt;
    if (!add(days, yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468, days)) return std::nullopt;
    return days;
}

// The zone offset text after its sign: hours, optionally ":" and minutes (a
// further ":" and what follows are ignored). Four bare digits are the basic
// form HHMM, so "+0130" is 1 h 30 min rather than 130 hours.
std::optional<std::int64_t> offset_minutes(std::string_view text) {
    std::string_view hours_text = text, minutes_text;
    bool has_minutes = false;
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        hours_text = text.substr(0, colon);
        minutes_text = text.substr(colon + 1);
        minutes_text = minutes_text.substr(0, minutes_text.find(':'));
        has_minutes = true;
    } else if (text.size() == 4 && text.find_first_not_of("0123456789") == std::string_view::npos) {
        hours_text = text.substr(0, 2);
        minutes_text = text.substr(2);
        has_minutes = true;
    }
    const auto hours = parse_i64(hours_text);
    if (!hours) return std::nullopt;
    std::int64_t minutes = 0;
    if (has_minutes) {
        const auto m = parse_i64(minutes_text);
        if (!m) return std::nullopt;
        minutes = *m;
    }
    std::int64_t total;
    if (!mul(*hours, 60, total) || !add(total, minutes, total)) return std::nullopt;
    return total;
}

}  // namespace

std::string format_utc_micros(std::int64_t unix_us) {
    std::int64_t secs = floor_div(unix_us, 1000000);
    return format_utc(secs, static_cast<long>(unix_us - secs * 1000000), 6);
}

std::string format_utc_millis(std::uint64_t unix_ms) {
    auto ms = static_cast<std::int64_t>(unix_ms);
    std::int64_t secs = floor_div(ms, 1000);
    return format_utc(secs, static_cast<long>(ms - secs * 1000), 3);
}

std::string file_stamp(std::uint64_t unix_ms) {
    std::string s = format_utc_millis(unix_ms);
    for (char& c : s)
        if (c == ':') c = '-';
    return s;
}

namespace {

// `n` ASCII digits at `at`, else false.
bool fixed_digits(std::string_view t, std::size_t at, std::size_t n, std::int64_t& out) {
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + (t[i] - '0');
    }
    out = v;
    return true;
}

// The form Claude Code writes on every transcript line, JavaScript's
// "2025-06-01T12:34:56.789Z", read in place: the cost pass reads one per
// usage line, and the general reading below splits into vectors. None when
// the text is not a valid time in exactly that form; the general reading then
// gives the answer, the same one for every text this accepts.
std::optional<std::uint64_t> iso_utc_millis(std::string_view t) {
    if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
        t[19] != '.' || t[23] != 'Z')
        return std::nullopt;
    std::int64_t year, month, day, hour, minute, second, millis;
    if (!fixed_digits(t, 0, 4, year) || !fixed_digits(t, 5, 2, month) || !fixed_digits(t, 8, 2, day) ||
        !fixed_digits(t, 11, 2, hour) || !fixed_digits(t, 14, 2, minute) || !fixed_digits(t, 17, 2, second) ||
        !fixed_digits(t, 20, 3, millis))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour >= 24 || minute >= 60 || second >= 61)
        return std::nullopt;
    const auto days = checked_days_from_civil(year, month, day);  // four-digit years cannot overflow
    if (!days || *days < 0) return std::nullopt;
    return static_cast<std::uint64_t>(((*days * 86400 + hour * 3600 + minute * 60 + second) * 1000) + millis);
}

}  // namespace

std::optional<std::uint64_t> parse_rfc3339_ms(std::string_view text) {
    if (auto ms = iso_utc_millis(text)) return ms;
    const std::size_t sep = text.find_first_of("Tt ");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string_view date = text.substr(0, sep);
    std::string_view time = text.substr(sep + 1);

    const auto date_parts = split(date, '-');
    if (date_parts.size() != 3) return std::nullopt;
    const auto year = parse_i64(date_parts[0]);
    const auto month = parse_i64(date_parts[1]);
    const auto day = parse_i64(date_parts[2]);
    if (!year || !month || !day) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

    std::int64_t offset = 0;
    if (!time.empty() && (time.back() == 'Z' || time.back() == 'z')) {
        time.remove_suffix(1);
    } else if (const std::size_t sign = time.find_first_of("+-", 1); sign != std::string_view::npos) {
        const auto minutes = offset_minutes(time.substr(sign + 1));
        if (!minutes) return std::nullopt;
        offset = time[sign] == '-' ? -*minutes : *minutes;
        time = time.substr(0, sign);
    }

    const auto time_parts = split(time, ':');
    if (time_parts.size() > 3 || time_parts[0].empty()) return std::nullopt;
    const auto hour = parse_i64(time_parts[0]);
    std::optional<std::int64_t> minute = 0, second = 0, millis = 0;
    if (time_parts.size() > 1) minute = parse_i64(time_parts[1]);
    if (time_parts.size() > 2) {
        std::string_view sec = time_parts[2];
        if (const std::size_t dot = sec.find_first_of(".,"); dot != std::string_view::npos) {
            std::string frac(sec.substr(dot + 1, 3));
            frac.resize(3, '0');
            millis = parse_i64(frac);
            sec = sec.substr(0, dot);
        }
        second = parse_i64(sec);
    }
    if (!hour || !minute || !second || !millis) return std::nullopt;
    if (*hour >= 24 || *minute >= 60 || *second >= 61) return std::nullopt;

    const auto days = checked_days_from_civil(*year, *month, *day);
    if (!days) return std::nullopt;
    std::int64_t total, part;
    if (!mul(*days, 86400, total)) return std::nullopt;
    if (!mul(*hour, 3600, part) || !add(total, part, total)) return std::nullopt;
    if (!sub(*minute, offset, part) || !mul(part, 60, part) || !add(total, part, total)) return std::nullopt;
    if (!add(total, *second, total)) return std::nullopt;
    if (!mul(total, 1000, total) || !add(total, *millis, total)) return std::nullopt;
    if (total < 0) return std::nullopt;
    return static_cast<std::uint64_t>(total);
}

}  // namespace tallyhand
