/*
 * Turns pasted text into the details needed to pair with a PC, or into nothing. parse_pairing_code
 * strips the prefix, decodes the base64 and picks the fields out of the JSON, normalising some as
 * it goes; a last check then refuses values that are well-typed but unusable. The PC's name is
 * display text from outside, so it passes through clean_pc_name first.
 */
#include "app/remote/pairing_code.hpp"

#include "app/phone/crypto.hpp"
#include "app/phone/gates.hpp"
#include "app/phone/protocol.hpp"
#include "core/common/json.hpp"

namespace tallyhand::app::remote {
namespace {

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Length in bytes of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    // A stray continuation byte or an invalid lead counts as one byte, so the loop in
    // clean_pc_name still moves on.
    return 1;
}

}  // namespace

bool is_hex_digits(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string clean_pc_name(std::string_view name) {
    std::string out;
    std::size_t kept = 0;
    // `kept` counts characters, not bytes: 60 four-byte characters give 240 bytes. Removed control
    // characters don't count.
    for (std::size_t i = 0; i < name.size() && kept < 60;) {
        const auto lead = static_cast<unsigned char>(name[i]);
        // Cut to what is left, so a sequence broken off at the end isn't read past; `n == 2` below
        // therefore implies that name[i + 1] exists.
        const std::size_t n = std::min(sequence_length(lead), name.size() - i);
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        const bool control =
            lead < 0x20 || lead == 0x7F || (n == 2 && lead == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F);
        if (!control) {
            out.append(name.substr(i, n));
            ++kept;
        }
        i += n;
    }
    return out;
}

std::optional<PairingCode> parse_pairing_code(std::string_view text) {
    text = trim(text);
    if (text.size() < 4 || !text.starts_with(phone::kPairingCodePrefix)) return std::nullopt;
    auto bytes = phone::base64url_decode(trim(text.substr(4)));
    if (!bytes) return std::nullopt;
    auto v = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!v || !v->is_object()) return std::nullopt;

    PairingCode out;
    auto h = v->find("h");
    if (h == v->end() || !h->is_array()) return std::nullopt;
    // Entries that aren't IP addresses are skipped, not fatal; the check at the end only needs one
    // to remain.
    for (const auto& entry : *h)
        if (entry.is_string() && phone::IpAddress::parse(entry.get<std::string>()))
            out.hosts.push_back(entry.get<std::string>());

    auto p = v->find("p");
    if (p == v->end() || !p->is_number_integer()) return std::nullopt;
    // Unsigned values are compared as unsigned, since a huge one read as int64 could turn
    // negative. 65535 passes and 65536 doesn't; 0 passes here and is refused at the end.
    if (p->is_number_unsigned() ? p->get<std::uint64_t>() >= 65536
                                : (p->get<std::int64_t>() < 0 || p->get<std::int64_t>() >= 65536))
        return std::nullopt;
    out.port = static_cast<std::uint16_t>(p->get<std::int64_t>());

    auto f = v->find("f");
    if (f == v->end() || !f->is_string()) return std::nullopt;
    out.fingerprint = f->get<std::string>();
    // Lower-cased before the digits are checked, so a code written in capitals is accepted and
    // stored in one form.
    for (char& c : out.fingerprint)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

    auto c = v->find("c");
    if (c == v->end() || !c->is_string()) return std::nullopt;
    out.code = c->get<std::string>();

    auto n = v->find("n");
    // The name is the one optional field; leaving it out gives "PC".
    out.name = n != v->end() && n->is_string() ? clean_pc_name(n->get<std::string>()) : std::string("PC");

    if (out.fingerprint.size() != 64 || !is_hex_digits(out.fingerprint) || out.hosts.empty() || out.port == 0 ||
        out.code.empty())
        return std::nullopt;
    return out;
}

}  // namespace tallyhand::app::remote
