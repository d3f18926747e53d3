/*
 * Turns bytes in a named character encoding into UTF-8. A byte order mark settles the decoding
 * first; without one the label is looked up in a constant table, and a missing or unknown label
 * means UTF-8. The table entry picks either a small decoder written here or an iconv conversion by
 * name. Malformed input is not reported to the caller: the UTF-16 and iconv decoders put U+FFFD in
 * its place and go on. Calls share nothing but constants, and an iconv handle lives for one call.
 */
#include "http/charset.hpp"

#include "text/utf8.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

namespace trevalo::http {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Encodings decoded here; the others go through glibc's iconv by name.
enum class Builtin { None, Utf8, Utf16Le, Utf16Be, Windows1252, UserDefined, Replacement };

// The builtin field decides alone unless it is None; only then is iconv_name read. The names view
// string literals, so an Encoding can be copied and returned freely.
struct Encoding {
    Builtin builtin = Builtin::None;
    std::string_view iconv_name;  // when builtin is None
};

// Labels must be stored in lower case and without surrounding blanks, because find_encoding
// normalises its input and then compares byte for byte; an entry spelled "UTF-8" would never
// match.
struct Label {
    std::string_view label;
    Encoding encoding;
};

constexpr Encoding builtin(Builtin kind) {
    return Encoding{kind, {}};
}
constexpr Encoding via_iconv(std::string_view name) {
    return Encoding{Builtin::None, name};
}

// The labels of the WHATWG Encoding Standard and what they decode with.
constexpr auto kUtf8 = builtin(Builtin::Utf8);
// Also serves the Latin-1 and ASCII labels below, so text marked iso-8859-1 that holds byte 0x80
// yields the euro sign U+20AC instead of a control character.
constexpr auto k1252 = builtin(Builtin::Windows1252);
constexpr auto kUtf16Le = builtin(Builtin::Utf16Le);
constexpr auto kUtf16Be = builtin(Builtin::Utf16Be);
constexpr auto kRepl = builtin(Builtin::Replacement);
constexpr auto kIso2 = via_iconv("ISO-8859-2");
constexpr auto kIso3 = via_iconv("ISO-8859-3");
constexpr auto kIso4 = via_iconv("ISO-8859-4");
constexpr auto kIso5 = via_iconv("ISO-8859-5");
constexpr auto kIso6 = via_iconv("ISO-8859-6");
constexpr auto kIso7 = via_iconv("ISO-8859-7");
constexpr auto kIso8 = via_iconv("ISO-8859-8");
constexpr auto kIso10 = via_iconv("ISO-8859-10");
constexpr auto kIso13 = via_iconv("ISO-8859-13");
constexpr auto kIso14 = via_iconv("ISO-8859-14");
constexpr auto kIso15 = via_iconv("ISO-8859-15");
constexpr auto kKoi8R = via_iconv("KOI8-R");
constexpr auto kKoi8U = via_iconv("KOI8-U");
constexpr auto kMac = via_iconv("MACINTOSH");
constexpr auto k874 = via_iconv("CP874");
constexpr auto k1254 = via_iconv("CP1254");
constexpr auto kGbk = via_iconv("GBK");
constexpr auto kBig5 = via_iconv("BIG5-HKSCS");
constexpr auto kEucJp = via_iconv("EUC-JP");
constexpr auto kSjis = via_iconv("CP932");
constexpr auto kEucKr = via_iconv("CP949");

// The order carries no meaning while a label appears once; of two equal labels the earlier would
// win. An iconv name is not checked until decode_iconv opens it.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", kUtf8},
    {"unicode11utf8", kUtf8},
    {"unicode20utf8", kUtf8},
    {"utf-8", kUtf8},
    {"utf8", kUtf8},
    {"x-unicode20utf8", kUtf8},
    {"866", via_iconv("IBM866")},
    {"cp866", via_iconv("IBM866")},
    {"csibm866", via_iconv("IBM866")},
    {"ibm866", via_iconv("IBM866")},
    {"csisolatin2", kIso2},
    {"iso-8859-2", kIso2},
    {"iso-ir-101", kIso2},
    {"iso8859-2", kIso2},
    {"iso88592", kIso2},
    {"iso_8859-2", kIso2},
    {"iso_8859-2:1987", kIso2},
    {"l2", kIso2},
    {"latin2", kIso2},
    {"csisolatin3", kIso3},
    {"iso-8859-3", kIso3},
    {"iso-ir-109", kIso3},
    {"iso8859-3", kIso3},
    {"iso88593", kIso3},
    {"iso_8859-3", kIso3},
    {"iso_8859-3:1988", kIso3},
    {"l3", kIso3},
    {"latin3", kIso3},
    {"csisolatin4", kIso4},
    {"iso-8859-4", kIso4},
    {"iso-ir-110", kIso4},
    {"iso8859-4", kIso4},
    {"iso88594", kIso4},
    {"iso_8859-4", kIso4},
    {"iso_8859-4:1988", kIso4},
    {"l4", kIso4},
    {"latin4", kIso4},
    {"csisolatincyrillic", kIso5},
    {"cyrillic", kIso5},
    {"iso-8859-5", kIso5},
    {"iso-ir-144", kIso5},
    {"iso8859-5", kIso5},
    {"iso88595", kIso5},
    {"iso_8859-5", kIso5},
    {"iso_8859-5:1988", kIso5},
    {"arabic", kIso6},
    {"asmo-708", kIso6},
    {"csiso88596e", kIso6},
    {"csiso88596i", kIso6},
    {"csisolatinarabic", kIso6},
    {"ecma-114", kIso6},
    {"iso-8859-6", kIso6},
    {"iso-8859-6-e", kIso6},
    {"iso-8859-6-i", kIso6},
    {"iso-ir-127", kIso6},
    {"iso8859-6", kIso6},
    {"iso88596", kIso6},
    {"iso_8859-6", kIso6},
    {"iso_8859-6:1987", kIso6},
    {"csisolatingreek", kIso7},
    {"ecma-118", kIso7},
    {"elot_928", kIso7},
    {"greek", kIso7},
    {"greek8", kIso7},
    {"iso-8859-7", kIso7},
    {"iso-ir-126", kIso7},
    {"iso8859-7", kIso7},
    {"iso88597", kIso7},
    {"iso_8859-7", kIso7},
    {"iso_8859-7:1987", kIso7},
    {"sun_eu_greek", kIso7},
    {"csiso88598e", kIso8},
    {"csisolatinhebrew", kIso8},
    {"hebrew", kIso8},
    {"iso-8859-8", kIso8},
    {"iso-8859-8-e", kIso8},
    {"iso-ir-138", kIso8},
    {"iso8859-8", kIso8},
    {"iso88598", kIso8},
    {"iso_8859-8", kIso8},
    {"iso_8859-8:1988", kIso8},
    {"visual", kIso8},
    {"csiso88598i", kIso8},
    {"iso-8859-8-i", kIso8},
    {"logical", kIso8},
    {"csisolatin6", kIso10},
    {"iso-8859-10", kIso10},
    {"iso-ir-157", kIso10},
    {"iso8859-10", kIso10},
    {"iso885910", kIso10},
    {"l6", kIso10},
    {"latin6", kIso10},
    {"iso-8859-13", kIso13},
    {"iso8859-13", kIso13},
    {"iso885913", kIso13},
    {"iso-8859-14", kIso14},
    {"iso8859-14", kIso14},
    {"iso885914", kIso14},
    {"csisolatin9", kIso15},
    {"iso-8859-15", kIso15},
    {"iso8859-15", kIso15},
    {"iso885915", kIso15},
    {"iso_8859-15", kIso15},
    {"l9", kIso15},
    {"iso-8859-16", via_iconv("ISO-8859-16")},
    {"cskoi8r", kKoi8R},
    {"koi", kKoi8R},
    {"koi8", kKoi8R},
    {"koi8-r", kKoi8R},
    {"koi8_r", kKoi8R},
    {"koi8-ru", kKoi8U},
    {"koi8-u", kKoi8U},
    {"csmacintosh", kMac},
    {"mac", kMac},
    {"macintosh", kMac},
    {"x-mac-roman", kMac},
    {"dos-874", k874},
    {"iso-8859-11", k874},
    {"iso8859-11", k874},
    {"iso885911", k874},
    {"tis-620", k874},
    {"windows-874", k874},
    {"cp1250", via_iconv("CP1250")},
    {"windows-1250", via_iconv("CP1250")},
    {"x-cp1250", via_iconv("CP1250")},
    {"cp1251", via_iconv("CP1251")},
    {"windows-1251", via_iconv("CP1251")},
    {"x-cp1251", via_iconv("CP1251")},
    {"ansi_x3.4-1968", k1252},
    {"ascii", k1252},
    {"cp1252", k1252},
    {"cp819", k1252},
    {"csisolatin1", k1252},
    {"ibm819", k1252},
    {"iso-8859-1", k1252},
    {"iso-ir-100", k1252},
    {"iso8859-1", k1252},
    {"iso88591", k1252},
    {"iso_8859-1", k1252},
    {"iso_8859-1:1987", k1252},
    {"l1", k1252},
    {"latin1", k1252},
    {"us-ascii", k1252},
    {"windows-1252", k1252},
    {"x-cp1252", k1252},
    {"cp1253", via_iconv("CP1253")},
    {"windows-1253", via_iconv("CP1253")},
    {"x-cp1253", via_iconv("CP1253")},
    {"cp1254", k1254},
    {"csisolatin5", k1254},
    {"iso-8859-9", k1254},
    {"iso-ir-148", k1254},
    {"iso8859-9", k1254},
    {"iso88599", k1254},
    {"iso_8859-9", k1254},
    {"iso_8859-9:1989", k1254},
    {"l5", k1254},
    {"latin5", k1254},
    {"windows-1254", k1254},
    {"x-cp1254", k1254},
    {"cp1255", via_iconv("CP1255")},
    {"windows-1255", via_iconv("CP1255")},
    {"x-cp1255", via_iconv("CP1255")},
    {"cp1256", via_iconv("CP1256")},
    {"windows-1256", via_iconv("CP1256")},
    {"x-cp1256", via_iconv("CP1256")},
    {"cp1257", via_iconv("CP1257")},
    {"windows-1257", via_iconv("CP1257")},
    {"x-cp1257", via_iconv("CP1257")},
    {"cp1258", via_iconv("CP1258")},
    {"windows-1258", via_iconv("CP1258")},
    {"x-cp1258", via_iconv("CP1258")},
    {"x-mac-cyrillic", via_iconv("MAC-CYRILLIC")},
    {"x-mac-ukrainian", via_iconv("MAC-CYRILLIC")},
    {"chinese", kGbk},
    {"csgb2312", kGbk},
    {"csiso58gb231280", kGbk},
    {"gb2312", kGbk},
    {"gb_2312", kGbk},
    {"gb_2312-80", kGbk},
    {"gbk", kGbk},
    {"iso-ir-58", kGbk},
    {"x-gbk", kGbk},
    {"gb18030", via_iconv("GB18030")},
    {"big5", kBig5},
    {"big5-hkscs", kBig5},
    {"cn-big5", kBig5},
    {"csbig5", kBig5},
    {"x-x-big5", kBig5},
    {"cseucpkdfmtjapanese", kEucJp},
    {"euc-jp", kEucJp},
    {"x-euc-jp", kEucJp},
    {"csiso2022jp", via_iconv("ISO-2022-JP")},
    {"iso-2022-jp", via_iconv("ISO-2022-JP")},
    {"csshiftjis", kSjis},
    {"ms932", kSjis},
    {"ms_kanji", kSjis},
    {"shift-jis", kSjis},
    {"shift_jis", kSjis},
    {"sjis", kSjis},
    {"windows-31j", kSjis},
    {"x-sjis", kSjis},
    {"cseuckr", kEucKr},
    {"csksc56011987", kEucKr},
    {"euc-kr", kEucKr},
    {"iso-ir-149", kEucKr},
    {"korean", kEucKr},
    {"ks_c_5601-1987", kEucKr},
    {"ks_c_5601-1989", kEucKr},
    {"ksc5601", kEucKr},
    {"ksc_5601", kEucKr},
    {"windows-949", kEucKr},
    {"csiso2022kr", kRepl},
    {"hz-gb-2312", kRepl},
    {"iso-2022-cn", kRepl},
    {"iso-2022-cn-ext", kRepl},
    {"iso-2022-kr", kRepl},
    {"replacement", kRepl},
    {"unicodefffe", kUtf16Be},
    {"utf-16be", kUtf16Be},
    {"csunicode", kUtf16Le},
    {"iso-10646-ucs-2", kUtf16Le},
    {"ucs-2", kUtf16Le},
    {"unicode", kUtf16Le},
    {"unicodefeff", kUtf16Le},
    {"utf-16", kUtf16Le},
    {"utf-16le", kUtf16Le},
    {"x-user-defined", builtin(Builtin::UserDefined)},
};

// Windows-1252 at 0x80..0x9F; the rest of it is Latin-1.
constexpr std::array<std::uint16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool is_label_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Resolves a label by trimming, lowercasing and exact match: Latin1 with a blank on either side
// becomes latin1 and gives Windows-1252. An empty or unlisted label falls through to UTF-8.
Encoding find_encoding(std::string_view label) {
    while (!label.empty() && is_label_blank(label.front())) label.remove_prefix(1);
    while (!label.empty() && is_label_blank(label.back())) label.remove_suffix(1);
    std::string lowered(label);
    // Only A to Z change, whatever the locale. Bytes above 0x7F pass through, so a label holding
    // one matches no entry.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    for (const auto& entry : kLabels) {
        if (entry.label == lowered) return entry.encoding;
    }
    return kUtf8;
}

// Walks the input in two-byte units, joining surrogate pairs and writing U+FFFD for a lone half.
// With big_endian set, D8 3D DE 00 reads as the pair D83D, DE00 and becomes U+1F600, four bytes in
// UTF-8.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](std::size_t at) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[at]);
        const auto b = static_cast<unsigned char>(bytes[at + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    std::size_t i = 0;
    while (i + 1 < bytes.size()) {
        const std::uint32_t u = unit(i);
        i += 2;
        if (text::is_leading_surrogate(u)) {
            if (i + 1 < bytes.size()) {
                const std::uint32_t next = unit(i);
                if (text::is_trailing_surrogate(next)) {
                    text::append_utf8(out, text::combine_surrogates(u, next));
                    i += 2;
                    continue;
                }
            }
            // Here i has moved past the leading half only, so the unit after it is read again by
            // itself: D800 0041 gives U+FFFD and then A.
            out += kReplacement;
        } else if (text::is_trailing_surrogate(u)) {
            out += kReplacement;
        } else {
            text::append_utf8(out, u);
        }
    }
    if (i < bytes.size()) out += kReplacement;  // an odd byte at the end
    return out;
}

// Only 0x80 to 0x9F go through the table, indexed from 0x80: byte 0x93 reads entry 19, U+201C.
// Other bytes equal their code point, so 0xE9 is U+00E9.
std::string decode_windows1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        text::append_utf8(out, b >= 0x80 && b < 0xA0 ? kWindows1252High[b - 0x80] : b);
    }
    return out;
}

// ASCII stays as it is and the upper half moves into the private use area: 0x80 becomes U+F780 and
// 0xFF becomes U+F7FF. The mapping is one to one, so the bytes can be recovered from the text.
std::string decode_user_defined(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        text::append_utf8(out, b < 0x80 ? b : 0xF780u + (b - 0x80u));
    }
    return out;
}

struct IconvCloser {
    void operator()(void* handle) const noexcept { iconv_close(static_cast<iconv_t>(handle)); }
};

// Feeds the input to iconv and collects the output block by block. A pass ends when the input is
// used up, the block is full or a sequence does not decode; a final flush pass ends the loop.
// Empty input goes straight to that flush.
std::string decode_iconv(std::string_view bytes, std::string_view name) {
    const std::string from(name);
    const iconv_t opened = iconv_open("UTF-8", from.c_str());
    // Failure is the value -1, not null, so it must be caught before the unique_ptr takes the
    // handle, or iconv_close would run on it.
    if (opened == reinterpret_cast<iconv_t>(-1)) return text::to_utf8_lossy(bytes);
    const std::unique_ptr<void, IconvCloser> handle(opened);

    std::string out;
    // Reused by each pass, as dest and dest_left start over at the top of the loop. It has to hold
    // at least one converted character; otherwise iconv would report E2BIG without moving on and
    // the loop would not end.
    std::string block(4096, '\0');
    char* in = const_cast<char*>(bytes.data());  // iconv's signature; the input is not written
    std::size_t in_left = bytes.size();
    bool flushed = false;
    while (!flushed) {
        char* dest = block.data();
        std::size_t dest_left = block.size();
        // Taken before the call, which lowers in_left itself. The pass that consumes the last byte
        // is thus not yet the final one; another with null input follows to write out what the
        // converter still holds back.
        const bool at_end = in_left == 0;
        const std::size_t result = at_end ? iconv(opened, nullptr, nullptr, &dest, &dest_left)
                                          : iconv(opened, &in, &in_left, &dest, &dest_left);
        // Saved at once, because the append below may allocate and change errno.
        const int error = errno;
        // Done before the result is examined: a failing call may have converted text ahead of the
        // bad byte, and that text must precede U+FFFD.
        out.append(block.data(), block.size() - dest_left);
        if (result != static_cast<std::size_t>(-1)) {
            flushed = at_end;
            continue;
        }
        // The block was full, but in and in_left already stand past what was converted, so the
        // next pass resumes there.
        if (error == E2BIG) continue;
        // EILSEQ (a byte that does not decode) or EINVAL (a sequence cut
        // off at the end): one replacement character, then go on after it.
        out += kReplacement;
        if (error == EINVAL) {
            // Drops the unfinished tail. Left in place, the same bytes would fail with EINVAL
            // again on each pass.
            in_left = 0;
        } else {
            // iconv leaves in at the start of the bad sequence. Skipping a single byte lets those
            // behind it be tried afresh instead of being lost with it.
            ++in;
            --in_left;
        }
        // Matters for encodings with shift states: after an error, ISO-2022-JP text is read as
        // ASCII until its next escape sequence.
        iconv(opened, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    }
    return out;
}

}  // namespace

// A byte order mark outranks the label and is removed from the text: FF FE 41 00 gives A even when
// the label says windows-1252. The three marks differ in their first byte, so the order of these
// checks does not matter.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> label) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return text::to_utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);

    const Encoding encoding = label ? find_encoding(*label) : kUtf8;
    switch (encoding.builtin) {
        case Builtin::Utf8:
            return text::to_utf8_lossy(bytes);
        case Builtin::Utf16Le:
            return decode_utf16(bytes, false);
        case Builtin::Utf16Be:
            return decode_utf16(bytes, true);
        case Builtin::Windows1252:
            return decode_windows1252(bytes);
        case Builtin::UserDefined:
            return decode_user_defined(bytes);
        case Builtin::Replacement:
            // Empty input stays empty; otherwise one U+FFFD stands for the whole text, however
            // long.
            return bytes.empty() ? std::string() : std::string(kReplacement);
        case Builtin::None:
            break;
    }
    return decode_iconv(bytes, encoding.iconv_name);
}

}  // namespace trevalo::http
