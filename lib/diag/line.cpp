#include "diag/line.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace trevalo::diag {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) noexcept {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
    }
    return "";
}

// Texts may come from outside (a model name, a URI): a line break or an
// escape sequence in them must not forge lines or drive the terminal.
void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out.push_back(c);
        }
    }
}

class Painter {
  public:
    Painter(std::string& out, bool colour) noexcept : out_(out), colour_(colour) {}

    void styled(std::string_view style, std::string_view text) {
        if (colour_) out_ += style;
        append_escaped(out_, text);
        if (colour_) out_ += kReset;
    }
    void plain(std::string_view text) { append_escaped(out_, text); }

    void fields(std::span<const Field> fields, std::string_view separator) {
        bool first = true;
        for (const auto& field : fields) {
            if (!first) out_ += separator;
            first = false;
            styled(kItalic, field.name);
            styled(kDim, "=");
            plain(field.value);
        }
    }

    // Outermost first, each as `name{fields}:`.
    void spans(const SpanNode* node) {
        if (node == nullptr) return;
        spans(node->parent.get());
        styled(kBold, node->name);
        if (!node->fields.empty()) {
            styled(kBold, "{");
            fields(node->fields, " ");
            styled(kBold, "}");
        }
        styled(kDim, ":");
    }

  private:
    std::string& out_;
    bool colour_;
};

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss clock{micros - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
}

std::string format_line(const Event& event, bool colour) {
    std::string out;
    out.reserve(128 + event.message.size());
    Painter paint(out, colour);
    paint.styled(kDim, format_timestamp(event.time));
    out += ' ';
    paint.styled(level_colour(event.level), fmt::format("{:>5}", level_name(event.level)));
    out += ' ';
    if (event.span != nullptr) {
        paint.spans(event.span);
        out += ' ';
    }
    paint.styled(kDim, event.target);
    paint.styled(kDim, ":");
    out += ' ';
    paint.plain(event.message);
    if (!event.fields.empty()) {
        if (!event.message.empty()) out += ' ';
        paint.fields(event.fields, " ");
    }
    return out;
}

bool colour_from_env() {
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || *no_colour == '\0';
}

std::shared_ptr<LineSink> LineSink::stdout_from_env() {
    return std::make_shared<LineSink>(STDOUT_FILENO, colour_from_env());
}

void LineSink::write(const Event& event) {
    std::string line = format_line(event, colour_);
    line.push_back('\n');
    std::string_view rest = line;
    // The lock keeps lines whole even when the kernel takes one in pieces.
    std::lock_guard lock(mutex_);
    while (!rest.empty()) {
        const ssize_t written = ::write(fd_, rest.data(), rest.size());
        if (written > 0) {
            rest.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // An inherited non-blocking descriptor: wait instead of dropping the line.
            pollfd ready{.fd = fd_, .events = POLLOUT, .revents = 0};
            ::poll(&ready, 1, -1);
        } else if (written == 0 || errno != EINTR) {
            return;
        }
    }
}

}  // namespace trevalo::diag
