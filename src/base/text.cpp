/*
 * Converts, trims, splits and filters UTF-8 text, mostly by walking it one code point at a time
 * through a single strict decoder. That decoder moves on by at least one byte even on malformed
 * input, so the loops built on it end. Each caller decides what becomes of an invalid byte: case
 * mapping keeps it, while conversion to UTF-16 and the validity pass put U+FFFD in its place. The
 * ASCII helpers and the first pass of control removal work on plain bytes instead.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>

namespace velkor {
namespace {

constexpr char32_t replacement = 0xFFFD;

// The size is the number of input bytes consumed. It tells malformed input from a genuine U+FFFD,
// which decodes to the same rune but takes three bytes, so callers test for the replacement with
// size 1.
struct Decoded {
    char32_t rune;
    std::size_t size;
};

// Decodes one code point; an invalid or truncated sequence yields U+FFFD of size 1.
Decoded decodeUtf8(std::string_view s, std::size_t i) {
    // The caller must pass i below s.size(), as this byte is read unchecked.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = 0;
    char32_t rune = 0;
    char32_t min = 0;
    // C0 and C1 are left out because they could only start overlong forms of ASCII, and bytes
    // above F4 because they would pass U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, rune = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, rune = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, rune = b0 & 0x07, min = 0x10000;
    } else {
        return {replacement, 1};
    }
    if (i + len > s.size()) return {replacement, 1};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {replacement, 1};
        rune = (rune << 6) | (b & 0x3F);
    }
    // The minimum rejects overlong forms: E0 80 80 has the right shape but yields 0, below 0x800.
    // Surrogate values are refused too, as they aren't valid in UTF-8.
    if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {replacement, 1};
    return {rune, len};
}

void appendUtf8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

bool isSpace(char32_t r) {
    switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
        return true;
    default:
        return r >= 0x2000 && r <= 0x200A;
    }
}

// Size of the white-space code point that ends at position end, or 0.
std::size_t spaceEndingAt(std::string_view s, std::size_t end) {
    // end must be above 0. From the last byte the search steps back over at most three
    // continuation bytes to a possible lead byte.
    std::size_t lead = end - 1;
    while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    const auto d = decodeUtf8(s, lead);
    // The sequence must end exactly at end. For a space followed by a stray 0x80, lead lands on
    // the space, but its size 1 differs from the distance 2, so nothing is trimmed.
    return (d.size == end - lead && isSpace(d.rune)) ? d.size : 0;
}

char32_t lowerRune(char32_t r) {
    if (r >= 'A' && r <= 'Z') return r + 32;
    if (r < 0x80) return r;
    if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
    if (r == 0x178) return 0xFF;
    // Capitals are even here and their small letters are the next odd value, so 0x100 becomes
    // 0x101 and 0x101 stays. U+0130 is excluded because its small form isn't U+0131.
    if (r >= 0x100 && r <= 0x137 && r != 0x130) return r | 1;
    // In these ranges the pairs start on an odd value, so 0x139 becomes 0x13A; setting the low bit
    // would be wrong.
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
    if (r >= 0x14A && r <= 0x177) return r | 1;
    if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;
    if (r >= 0x410 && r <= 0x42F) return r + 32;
    if (r >= 0x400 && r <= 0x40F) return r + 80;
    return r;
}

char32_t upperRune(char32_t r) {
    if (r >= 'a' && r <= 'z') return r - 32;
    if (r < 0x80) return r;
    if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 32;
    if (r == 0xFF) return 0x178;
    if (r >= 0x100 && r <= 0x137 && r != 0x131) return r & ~char32_t{1};
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 0) ? r - 1 : r;
    if (r >= 0x14A && r <= 0x177) return r & ~char32_t{1};
    // U+03C2, the final sigma, is skipped: subtracting 32 would give the unassigned U+03A2.
    if (r >= 0x3B1 && r <= 0x3C9 && r != 0x3C2) return r - 32;
    if (r >= 0x430 && r <= 0x44F) return r - 32;
    if (r >= 0x450 && r <= 0x45F) return r - 80;
    return r;
}

template <class Map>
std::string mapRunes(std::string_view text, Map map) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decodeUtf8(text, i);
        if (d.rune == replacement && d.size == 1) {
            out += text[i]; // invalid bytes pass through untouched
        } else {
            appendUtf8(out, map(d.rune));
        }
        i += d.size;
    }
    return out;
}

} // namespace

std::string toLower(std::string_view text) { return mapRunes(text, lowerRune); }

std::string toUpper(std::string_view text) { return mapRunes(text, upperRune); }

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decodeUtf8(text, i);
        i += d.size;
        if (d.rune >= 0x10000) {
            // Splits the value into two halves of ten bits. U+1F600 leaves 0xF600, giving 0xD800 +
            // 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            const char32_t v = d.rune - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(d.rune);
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t r = text[i];
        if (r >= 0xD800 && r <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            r = 0x10000 + ((r - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (r >= 0xD800 && r <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form, so it becomes U+FFFD.
            r = replacement;
        }
        appendUtf8(out, r);
    }
    return out;
}

std::vector<std::string> argsFromWide(int argc, const wchar_t* const* argv) {
    std::vector<std::string> args;
    // Starts at 1 to leave out the program name.
    for (int i = 1; i < argc; ++i) {
        const std::wstring_view w(argv[i]);
        // A two-byte wchar_t holds UTF-16 units, which may need pairing; a wider one is taken as a
        // whole code point.
        if constexpr (sizeof(wchar_t) == 2) {
            args.push_back(utf16ToUtf8(std::u16string(w.begin(), w.end())));
        } else {
            std::string utf8;
            for (wchar_t c : w) appendUtf8(utf8, static_cast<char32_t>(c));
            args.push_back(utf8);
        }
    }
    return args;
}

std::string toValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decodeUtf8(text, i);
        if (d.rune == replacement && d.size == 1) {
            // Each invalid byte grows to three, so the result can be longer than the input.
            appendUtf8(out, replacement);
        } else {
            out.append(text.substr(i, d.size));
        }
        i += d.size;
    }
    return out;
}

// The result is a view into text and is valid only as long as the characters behind it.
std::string_view trimSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto d = decodeUtf8(text, begin);
        if (!isSpace(d.rune)) break;
        begin += d.size;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const auto len = spaceEndingAt(text, end);
        if (len == 0) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> splitWords(std::string_view text) {
    std::vector<std::string_view> words;
    // npos means that no word is open; otherwise start is the offset of the current word.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decodeUtf8(text, i);
        if (isSpace(d.rune)) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += d.size;
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

std::string_view trimRight(std::string_view text, char c) {
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

std::string withoutControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Drops a whole escape sequence: for ESC [ 3 1 m the inner loop stops on the m and the
        // outer increment passes it. An unfinished sequence swallows the rest of the text.
        if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
            // Parameters and intermediates run up to a final byte in @..~.
            i += 2;
            while (i < text.size() && (static_cast<unsigned char>(text[i]) < 0x40 || text[i] == 0x7F)) ++i;
            continue;
        }
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) continue;
        out += text[i];
    }
    return out;
}

std::string terminalField(std::string_view text) {
    // Made valid after withoutControls, whose ESC [ ... may end on the first byte of
    // a character and leave the rest of it behind.
    const std::string valid = toValidUtf8(withoutControls(text));
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const auto d = decodeUtf8(valid, i);
        // Newline and tab, which withoutControls keeps, are dropped here along with U+0080 to
        // U+009F.
        if (d.rune != '\n' && d.rune != '\t' && (d.rune < 0x80 || d.rune > 0x9F)) out.append(valid, i, d.size);
        i += d.size;
    }
    return out;
}

std::string cutUtf8(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decodeUtf8(text, i);
        // Stops before a character that would cross the limit: "héllo" cut to 2 bytes keeps only
        // "h", as é needs bytes 2 and 3. The ellipsis comes on top of maxBytes.
        if (i + d.size > maxBytes) break;
        i += d.size;
        end = i;
    }
    return std::string(text.substr(0, end)) + "…";
}

// White space goes first, since a trailing space would hide the slashes: "host// " becomes "host".
std::string normalizeServerURL(std::string_view url) { return std::string(trimRight(trimSpace(url), '/')); }

std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

std::string hexLower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const char c : bytes) {
        // Without the unsigned cast, a byte from 0x80 up could be negative where char is signed,
        // and the shift would index before the table.
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

} // namespace velkor
