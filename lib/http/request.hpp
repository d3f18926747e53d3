#pragma once

#include <boost/asio/awaitable.hpp>

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/headers.hpp"

namespace trevalo::http {

namespace asio = boost::asio;

enum class Version : std::uint8_t { Http10 = 10, Http11 = 11 };

// "HTTP/1.0" or "HTTP/1.1".
std::string_view version_text(Version version) noexcept;

// Values that layers attach to a request for the layers and handlers inside
// them, one per type: `values.insert(BasePath{...})`, `values.get<BasePath>()`.
//
// Every request gets a few small values on its way in (the span of its trace, the base path and
// the two context headers), so the first few that fit a slot live in the request itself: held in
// `std::any`, each was an allocation. Larger values, and any beyond the slots, go to the heap.
class RequestValues {
  public:
    RequestValues() = default;
    RequestValues(RequestValues&& other) noexcept { take(other); }
    RequestValues& operator=(RequestValues&& other) noexcept {
        if (this != &other) {
            clear();
            take(other);
        }
        return *this;
    }
    RequestValues(const RequestValues&) = delete;
    RequestValues& operator=(const RequestValues&) = delete;
    ~RequestValues() { clear(); }

    // Stores `value`, replacing an earlier value of the same type.
    template <typename T>
    void insert(T value) {
        if (T* existing = get<T>()) {
            *existing = std::move(value);
            return;
        }
        if constexpr (kFitsSlot<T>) {
            if (used_ < kSlotCount) {
                Slot& slot = slots_[used_];
                ::new (static_cast<void*>(slot.bytes)) T(std::move(value));
                slot.ops = &kOps<T>;
                ++used_;
                return;
            }
        }
        if (others_.empty()) others_.reserve(kSlotCount);
        others_.emplace_back(std::move(value));
    }

    template <typename T>
    T* get() noexcept {
        return const_cast<T*>(std::as_const(*this).get<T>());
    }

    template <typename T>
    const T* get() const noexcept {
        if constexpr (kFitsSlot<T>) {
            for (std::size_t i = 0; i < used_; ++i) {
                if (slots_[i].ops == &kOps<T>) {
                    return std::launder(reinterpret_cast<const T*>(slots_[i].bytes));
                }
            }
        }
        for (const auto& value : others_) {
            if (const T* typed = std::any_cast<T>(&value)) return typed;
        }
        return nullptr;
    }

  private:
    static constexpr std::size_t kSlotCount = 4;
    static constexpr std::size_t kSlotSize = 32;  // a std::string, a vector, a span

    // What a slot needs of its value's type. The table's address tells the types apart.
    struct Ops {
        void (*move_to)(void* from, void* to) noexcept;  // and destroys the moved-from value
        void (*destroy)(void* value) noexcept;
    };
    template <typename T>
    static constexpr bool kFitsSlot =
        sizeof(T) <= kSlotSize &&
        alignof(T) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<T>;
    template <typename T>
    static constexpr Ops kOps{
        [](void* from, void* to) noexcept {
            T& value = *std::launder(static_cast<T*>(from));
            ::new (to) T(std::move(value));
            value.~T();
        },
        [](void* value) noexcept { std::launder(static_cast<T*>(value))->~T(); },
    };
    struct Slot {
        const Ops* ops = nullptr;
        alignas(std::max_align_t) unsigned char bytes[kSlotSize];
    };

    // Moves the other's values here, leaving it empty; this one must hold none.
    void take(RequestValues& other) noexcept {
        for (std::size_t i = 0; i < other.used_; ++i) {
            other.slots_[i].ops->move_to(other.slots_[i].bytes, slots_[i].bytes);
            slots_[i].ops = std::exchange(other.slots_[i].ops, nullptr);
        }
        used_ = std::exchange(other.used_, 0);
        others_ = std::move(other.others_);
        other.others_.clear();
    }
    // Destroys every value, in the order they came.
    void clear() noexcept {
        for (std::size_t i = 0; i < used_; ++i) {
            slots_[i].ops->destroy(slots_[i].bytes);
            slots_[i].ops = nullptr;
        }
        used_ = 0;
        others_.clear();
    }

    std::array<Slot, kSlotCount> slots_;
    std::size_t used_ = 0;
    std::vector<std::any> others_;
};

// Why a request body could not be read (the peer went away, broken chunked
// framing, ...): the text ends up after "Failed to buffer the request body: ".
struct BodyError {
    std::string reason;
};

// Where the bytes of a request body come from: the connection, or memory.
class BodySource {
  public:
    virtual ~BodySource() = default;

    // The next piece of the body; an empty piece once the body has ended.
    virtual asio::awaitable<std::expected<std::string, BodyError>> read_chunk() = 0;

    // What read_chunk would give, when that is at hand without waiting (a body the connection
    // already holds, its end, its failure); none when it would wait. Readers ask this first, so
    // that a body that came whole with its head costs no coroutine.
    virtual std::optional<std::expected<std::string, BodyError>> try_read_chunk() {
        return std::nullopt;
    }

    // The length the request announced, when it announced one.
    virtual std::optional<std::uint64_t> declared_length() const noexcept = 0;
};

// A request body, read on demand: nothing is read from the connection until
// an extractor asks for it.
class RequestBody {
  public:
    // An empty body.
    RequestBody() = default;
    explicit RequestBody(std::unique_ptr<BodySource> source) noexcept
        : source_(std::move(source)) {}

    // A body held in memory, handed out in the given pieces (for requests
    // made in code and for tests of readers over arbitrary splits).
    static RequestBody from_bytes(std::string bytes);
    static RequestBody from_chunks(std::vector<std::string> chunks);

    asio::awaitable<std::expected<std::string, BodyError>> read_chunk();
    std::optional<std::expected<std::string, BodyError>> try_read_chunk();
    std::optional<std::uint64_t> declared_length() const noexcept;

  private:
    std::unique_ptr<BodySource> source_;
};

// One HTTP request as layers and handlers see it.
struct Request {
    std::string method;  // as received: "GET", "POST", ...
    std::string target;  // the request target as received, query included
    Version version = Version::Http11;
    Headers headers;
    RequestValues values;
    RequestBody body;

    static Request make(std::string method, std::string target, Version version = Version::Http11);

    // The target's path, not decoded ("/" for an absolute-form target without one), and the raw
    // text after its "?" (empty when there is none): views of `target`, found when asked, since
    // each is asked for about once a request.
    std::string_view path() const noexcept;
    std::string_view query() const noexcept;
};

}  // namespace trevalo::http
