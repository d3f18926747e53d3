/*
 * Turns a status, a handler's fields and the framing choice into the head of an HTTP/1.x reply,
 * appended to a string the caller owns. `append_response_head` drives the rest: it writes the
 * status line, passes the handler's fields through the two filters, then adds the date, the
 * connection choice and the framing field itself. The only state kept between calls is the
 * formatted date, held per thread and so needing no lock.
 */
#include "http/response_head.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <ctime>

#include <boost/beast/http/status.hpp>

#include "http/response.hpp"
#include "text/ascii.hpp"
#include "text/concat.hpp"
#include "text/search.hpp"

namespace trevalo::http {

namespace {

void append_field(std::string& out, std::string_view name, std::string_view value) {
    text::append_all(out, {name, ": ", value, "\r\n"});
}

void append_decimal(std::string& out, std::uint64_t value) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion always
    // fits; no terminator is written, hence the append up to `end`.
    std::array<char, 20> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(digits.data(), end);
}

}  // namespace

bool is_managed_header(std::string_view name) {
    return text::iequals(name, "content-length") || text::iequals(name, "transfer-encoding") ||
           text::iequals(name, "connection") || text::iequals(name, "date");
}

bool is_writable_field(std::string_view name, std::string_view value) {
    if (!text::is_token(name)) return false;
    const char* const end = value.data() + value.size();
    constexpr text::ByteClass kBreaking{.below = 1, .named = {'\r', '\n'}, .named_count = 2};
    // The search yields `end` when nothing matches, so an empty value passes.
    const char* const breaking = text::find_first<kBreaking>(value.data(), end);
    return breaking == end;
}

std::string_view http_date(std::chrono::system_clock::time_point now) {
    static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                              "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Every reply of a second carries the same text: each thread formats it once a second.
    struct Cached {
        std::time_t second = -1;
        std::array<char, 40> text{};
        std::size_t size = 0;
    };
    // The returned view points into this buffer: it holds until the same thread asks for another
    // second, so callers copy it at once.
    thread_local Cached cached;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    if (seconds != cached.second) {
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        // `tm_year` counts from 1900 (94 gives 1994) and `tm_wday` from Sunday, which is why
        // `kDays` starts there.
        const int written = std::snprintf(
            cached.text.data(), cached.text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
            kDays[static_cast<std::size_t>(utc.tm_wday)].data(), utc.tm_mday,
            kMonths[static_cast<std::size_t>(utc.tm_mon)].data(), utc.tm_year + 1900, utc.tm_hour,
            utc.tm_min, utc.tm_sec);
        // A negative result means formatting failed; unclamped it would become a huge size.
        cached.size = static_cast<std::size_t>(std::max(written, 0));
        cached.second = seconds;
    }
    return {cached.text.data(), cached.size};
}

void append_response_head(std::string& out, std::uint16_t status, const Headers& headers,
                          const HeadFraming& framing, std::chrono::system_clock::time_point now) {
    out += framing.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    append_decimal(out, status);
    out += ' ';
    std::string_view phrase = reason_phrase(status);
    if (phrase.empty()) {
        const auto known =
            boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
        phrase = std::string_view(known.data(), known.size());
    }
    out += phrase;
    out += "\r\n";

    // The same test serves all three scans below, so a dropped field neither reaches the output
    // nor counts as the first use of its name.
    auto written = [](const Headers::Field& field) {
        return !is_managed_header(field.first) && is_writable_field(field.first, field.second);
    };
    const std::size_t count = headers.size();
    // Groups repeated names without allocating: fields A, B, a go out as A, a, B, because A pulls
    // `a` forward and `a` is then skipped at its own turn.
    for (std::size_t first = 0; first < count; ++first) {
        const Headers::Field field = headers.field(first);
        if (!written(field)) continue;
        auto same_name = [&](const Headers::Field& other) {
            return text::iequals(other.first, field.first);
        };
        // A name already written went out with its first field, the later ones beside it.
        // The name is compared first: it differs at once for almost every field.
        bool already_written = false;
        for (std::size_t earlier = 0; earlier < first && !already_written; ++earlier) {
            const Headers::Field other = headers.field(earlier);
            already_written = same_name(other) && written(other);
        }
        if (already_written) continue;
        append_field(out, field.first, field.second);
        for (std::size_t later = first + 1; later < count; ++later) {
            const Headers::Field other = headers.field(later);
            if (same_name(other) && written(other)) append_field(out, other.first, other.second);
        }
    }

    append_field(out, "Date", http_date(now));
    // Connections persist by default in HTTP/1.1 and close by default in 1.0, so the field is
    // written only where the reply departs from its version's default.
    if (framing.version == 10 && framing.keep_alive) append_field(out, "Connection", "keep-alive");
    if (framing.version != 10 && !framing.keep_alive) append_field(out, "Connection", "close");
    if (framing.framing == Framing::Length) {
        out += "Content-Length: ";
        append_decimal(out, framing.content_length);
        out += "\r\n";
    } else if (framing.framing == Framing::Chunked) {
        append_field(out, "Transfer-Encoding", "chunked");
    }
    // The empty line ends the head; the body's bytes must follow directly.
    out += "\r\n";
}

}  // namespace trevalo::http
