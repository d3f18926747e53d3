#include "diag/line.hpp"

#include "check/expects.hpp"
#include "text/escape.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iterator>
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

class Painter {
  public:
    Painter(std::string& out, bool colour) noexcept : out_(out), colour_(colour) {}

    // Texts may come from outside (a model name, a URI): a line break or an escape sequence in
    // them must not forge lines or drive the terminal.
    void plain(std::string_view text) { text::append_escaped<text::kLogLineEscapes>(out_, text); }
    // Span, field and target names: the code's own literals, never outside text, so they are
    // written as they are.
    void name(std::string_view style, std::string_view literal) {
        TREVALO_EXPECTS(
            text::find_escape<text::kLogLineEscapes>(
                literal.data(), literal.data() + literal.size()) == literal.data() + literal.size(),
            "a log name holds a byte a log line escapes");
        mark(style, literal);
    }
    // The line's own punctuation, which needs no escaping.
    void mark(std::string_view style, std::string_view punctuation) {
        if (colour_) out_ += style;
        out_ += punctuation;
        if (colour_) out_ += kReset;
    }

    void fields(std::span<const Field> fields, std::string_view separator) {
        bool first = true;
        for (const auto& field : fields) {
            if (!first) out_ += separator;
            first = false;
            name(kItalic, field.name);
            mark(kDim, "=");
            plain(field.value);
        }
    }

    // Outermost first, each as `name{fields}:`.
    void spans(const SpanNode* node) {
        if (node == nullptr) return;
        if (colour_) {
            each_span(node);
            return;
        }
        out_ += node->plain_prefix.get([node] {
            // The usual prefix, `request{method=… uri=… version=…}:`, fits at once: one
            // allocation where growing from empty took three.
            constexpr std::size_t kUsualPrefix = 120;
            std::string text;
            text.reserve(kUsualPrefix);
            Painter(text, false).each_span(node);
            return text;
        });
    }

  private:
    void each_span(const SpanNode* node) {
        if (node == nullptr) return;
        each_span(node->parent.get());
        name(kBold, node->name);
        if (!node->fields.empty()) {
            mark(kBold, "{");
            fields(node->fields, " ");
            mark(kBold, "}");
        }
        mark(kDim, ":");
    }

    std::string& out_;
    bool colour_;
};

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(time);
    const auto second = floor<seconds>(micros);
    // The lines of one second share its date and time of day: each thread formats them once.
    // Trivially destructible, so that lines written by thread-local destructors still find it.
    struct Cached {
        sys_seconds second = sys_seconds::min();
        std::array<char, 48> text{};
        std::size_t size = 0;
    };
    thread_local Cached cached;
    if (second != cached.second) {
        const auto day = floor<days>(second);
        const year_month_day date{day};
        const hh_mm_ss clock{second - day};
        const auto written = fmt::format_to_n(
            cached.text.data(), cached.text.size(), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.",
            static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
            static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
            clock.seconds().count());
        cached.size = std::min(written.size, cached.text.size());
        cached.second = second;
    }
    out.append(cached.text.data(), cached.size);
    auto fraction = static_cast<unsigned>((micros - second).count());
    char digits[6];
    for (int at = 5; at >= 0; --at, fraction /= 10)
        digits[at] = static_cast<char>('0' + fraction % 10);
    out.append(digits, sizeof(digits));
    out += 'Z';
}

void append_line(std::string& out, const Event& event, bool colour) {
    Painter paint(out, colour);
    if (colour) out += kDim;
    append_timestamp(out, event.time);
    if (colour) out += kReset;
    out += ' ';
    // Right-aligned in five columns; the names need no escaping.
    const std::string_view level = level_name(event.level);
    if (colour) out += level_colour(event.level);
    out.append(level.size() < 5 ? 5 - level.size() : 0, ' ');
    out += level;
    if (colour) out += kReset;
    out += ' ';
    if (event.span != nullptr) {
        paint.spans(event.span);
        out += ' ';
    }
    paint.name(kDim, event.target);
    paint.mark(kDim, ":");
    out += ' ';
    paint.plain(event.message);
    if (!event.fields.empty()) {
        if (!event.message.empty()) out += ' ';
        paint.fields(event.fields, " ");
    }
}

// The line writer's buffer: one per thread, so that lines are made without a lock and without
// an allocation once it has grown to the usual line.
class LineBuffer {
  public:
    static constexpr std::size_t kReserved = 1024;
    // A rare huge line should not pin its memory in every thread that ever wrote one.
    static constexpr std::size_t kKeptAtMost = 64 * 1024;

    LineBuffer() { text_.reserve(kReserved); }
    ~LineBuffer() { destroyed_ = true; }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    // This thread's buffer, empty; null once the thread's exit has destroyed it (a
    // thread_local's destructor may still log).
    static std::string* acquire() {
        if (destroyed_) return nullptr;
        thread_local LineBuffer buffer;
        buffer.text_.clear();
        return &buffer.text_;
    }

    static void release(std::string& text) {
        if (text.capacity() > kKeptAtMost) {
            text = std::string();
            text.reserve(kReserved);
        }
    }

  private:
    static thread_local bool destroyed_;
    std::string text_;
};

thread_local bool LineBuffer::destroyed_ = false;

// Writes all of `bytes`, in one write call unless the descriptor takes less. Write errors lose
// the rest.
void write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // An inherited non-blocking descriptor: wait instead of dropping the line.
            pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
            ::poll(&ready, 1, -1);
        } else if (written == 0 || errno != EINTR) {
            return;
        }
    }
}

thread_local LineBatch* current_batch = nullptr;

// The longest start of `lines` (whole lines) that one write may take so that a pipe keeps it
// whole: at most PIPE_BUF bytes, or a single line that is longer than that.
std::size_t next_write(std::string_view lines) noexcept {
    if (lines.size() <= PIPE_BUF) return lines.size();
    const std::size_t last_end = lines.rfind('\n', PIPE_BUF - 1);
    if (last_end != std::string_view::npos) return last_end + 1;
    const std::size_t line_end = lines.find('\n');
    return line_end == std::string_view::npos ? lines.size() : line_end + 1;
}

}  // namespace

LineBatch::LineBatch(std::function<void()> schedule_flush)
    : schedule_flush_(std::move(schedule_flush)), replaced_(current_batch) {
    lines_.reserve(LineBuffer::kReserved);
    current_batch = this;
}

LineBatch::~LineBatch() {
    flush();
    current_batch = replaced_;
}

LineBatch* LineBatch::current() noexcept {
    return current_batch;
}

void LineBatch::flush() noexcept {
    flush_scheduled_ = false;
    std::string_view rest = lines_;
    while (!rest.empty()) {
        const std::size_t piece = next_write(rest);
        write_all(fd_, rest.substr(0, piece));
        rest.remove_prefix(piece);
    }
    lines_.clear();
    LineBuffer::release(lines_);
}

std::string& LineBatch::lines_for(int fd) noexcept {
    if (fd != fd_) {
        flush();
        fd_ = fd;
    }
    return lines_;
}

void LineBatch::added(bool urgent) noexcept {
    if (urgent || lines_.size() >= kHeldAtMost) {
        flush();
        return;
    }
    if (flush_scheduled_) return;
    try {
        schedule_flush_();
        flush_scheduled_ = true;
    } catch (...) {
        // No flush to come: the line goes out now rather than wait for the next one.
        flush();
    }
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
    std::string out;
    append_timestamp(out, time);
    return out;
}

std::string format_line(const Event& event, bool colour) {
    std::string out;
    out.reserve(128 + event.message.size());
    append_line(out, event, colour);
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
    if (LineBatch* const batch = LineBatch::current()) {
        std::string& lines = batch->lines_for(fd_);
        const std::size_t before = lines.size();
        try {
            append_line(lines, event, colour_);
            lines.push_back('\n');
        } catch (...) {
            lines.resize(before);  // no half line left for the next write
            throw;
        }
        batch->added(event.level <= Level::Warn);
        return;
    }
    std::string spare;
    std::string* const buffer = LineBuffer::acquire();
    std::string& line = buffer != nullptr ? *buffer : spare;
    append_line(line, event, colour_);
    line.push_back('\n');
    write_all(fd_, line);
    LineBuffer::release(line);
}

}  // namespace trevalo::diag
