#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace trevalo::http {

namespace asio = boost::asio;

// The connections being served by the accept loops that share this set, so
// that a server shutting down can end them and know when their tasks are
// gone: no coroutine frame may outlive the event loop that runs it.
class ConnectionSet {
  public:
    // Cancels every connection task of the set, and every one that joins
    // later: each stops at its next suspension point without a reply (a
    // handler waiting upstream stops waiting). Callable from any thread.
    void close_all();

    // Blocks the calling thread, which must not be one that runs the
    // connections, until no task of the set is left or `timeout` has passed.
    // Whether none is left.
    bool wait_until_empty(std::chrono::steady_clock::duration timeout);

    std::size_t size() const;

    // A connection task's membership; leaving the set when destroyed.
    class Ticket;

    // For accept loops: a new member whose task runs on `executor`, or null
    // once the set is closed. Bind the task to `slot()` of the ticket,
    // then call arm(), which delivers a close that came meanwhile.
    static std::shared_ptr<Ticket> join(const std::shared_ptr<ConnectionSet>& set,
                                        asio::any_io_executor executor);

  private:
    struct Member {
        asio::any_io_executor executor;
        asio::cancellation_signal signal;  // emitted on `executor` only
        bool armed = false;                // under the set's mutex
        bool finished = false;             // on `executor` only
    };

    void cancel(const std::shared_ptr<Member>& member);  // with mutex_ held
    void leave(std::uint64_t id);

    mutable std::mutex mutex_;
    std::condition_variable emptied_;
    std::map<std::uint64_t, std::shared_ptr<Member>> members_;
    std::uint64_t next_id_ = 0;
    bool closed_ = false;

    friend class Ticket;
};

class ConnectionSet::Ticket {
  public:
    Ticket(std::shared_ptr<ConnectionSet> set, std::uint64_t id, std::shared_ptr<Member> member)
        : set_(std::move(set)), id_(id), member_(std::move(member)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { set_->leave(id_); }

    asio::cancellation_slot slot() { return member_->signal.slot(); }
    void arm();
    // Called by the task, on its executor, as its last step: no cancellation
    // reaches it from then on.
    void finish();

  private:
    std::shared_ptr<ConnectionSet> set_;
    std::uint64_t id_;
    std::shared_ptr<Member> member_;
};

}  // namespace trevalo::http
