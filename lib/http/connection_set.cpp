#include "http/connection_set.hpp"

#include <boost/asio/post.hpp>

namespace trevalo::http {

void ConnectionSet::close_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& [id, member] : members_) {
        if (member->armed) cancel(member);
    }
}

bool ConnectionSet::wait_until_empty(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return emptied_.wait_for(lock, timeout, [this] { return members_.empty(); });
}

std::size_t ConnectionSet::size() const {
    std::lock_guard lock(mutex_);
    return members_.size();
}

std::shared_ptr<ConnectionSet::Ticket> ConnectionSet::join(
    const std::shared_ptr<ConnectionSet>& set, asio::any_io_executor executor) {
    std::lock_guard lock(set->mutex_);
    if (set->closed_) return nullptr;
    auto member = std::make_shared<Member>();
    member->executor = std::move(executor);
    const std::uint64_t id = set->next_id_++;
    set->members_.emplace(id, member);
    return std::make_shared<Ticket>(set, id, std::move(member));
}

void ConnectionSet::cancel(const std::shared_ptr<Member>& member) {
    // The signal belongs to the task's loop: emitting on any other thread would race with the
    // task installing and clearing its handlers. A task that has finished is left alone: its
    // handlers are on their way out.
    asio::post(member->executor, [member] {
        if (!member->finished) member->signal.emit(asio::cancellation_type::terminal);
    });
}

void ConnectionSet::leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    members_.erase(id);
    if (members_.empty()) emptied_.notify_all();
}

void ConnectionSet::Ticket::finish() {
    member_->finished = true;
}

void ConnectionSet::Ticket::arm() {
    std::lock_guard lock(set_->mutex_);
    member_->armed = true;
    if (set_->closed_) set_->cancel(member_);
}

}  // namespace trevalo::http
