// Embedded web assets: Brotli decoding and content types.
#include <brotli/decode.h>

#include <array>
#include <utility>

#include "platform/shell/shell.hpp"

namespace tallyhand::platform {

// Decodes in pieces of up to 16384 bytes, because the decoded size is not known beforehand. The
// whole compressed input is offered at once, so the loop only has to make room for output.
Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
    std::string out;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return err("The Brotli decoder could not be created.");
    const std::uint8_t* next_in = asset.data;
    std::size_t avail_in = asset.size;
    std::array<std::uint8_t, 16384> buf{};
    // Starts as if more output were due, so that the loop body runs at least once.
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = buf.data();
        std::size_t avail_out = buf.size();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // avail_out is what the decoder left unused: with 384 left of 16384, the first 16000 bytes
        // are appended.
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    }
    BrotliDecoderDestroyInstance(st);
    // A cut-off asset ends the loop asking for more input, which is not success. Bytes left over
    // after a complete stream count as damage too.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
        return err("The embedded asset " + std::string(asset.path) + " is damaged.");
    return out;
}

// Picks the type by the last extension, ignoring ASCII case; no extension or an unknown one gives
// the generic binary type.
std::string_view content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    auto slash = path.rfind('/');
    // Cutting at the last slash first keeps a dot in a folder name from counting: "v1.2/readme"
    // has no extension.
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view ext = name.substr(dot);
        for (const auto& [e, type] : kTypes) {
            if (e.size() != ext.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < e.size() && same; ++i) {
                char c = ext[i];
                // Only the path's side is lowered, so entries in kTypes must be written in lower
                // case or they never match.
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                same = c == e[i];
            }
            if (same) return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace tallyhand::platform
