#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <functional>
#include <utility>

namespace trevalo::upstream::detail {

// A completion the curl thread can call once: it posts the result to the waiting coroutine's own
// executor. Until then the executor counts the operation as outstanding work, so its io_context
// does not run out of work while curl is busy.
template <class Result>
using Completion = std::move_only_function<void(Result)>;

template <class OnCancel>
struct CancelHook {
    OnCancel on_cancel;
    void operator()(boost::asio::cancellation_type type) {
        if (type != boost::asio::cancellation_type::none) on_cancel();
    }
};

// Wraps an asio completion handler. `on_cancel` runs when the handler's cancellation slot fires;
// it must be cheap, thread-safe and callable more than once. The slot is cleared on the handler's
// executor just before the handler runs, as asio requires.
template <class Result, class Handler, class OnCancel>
Completion<Result> make_completion(Handler handler, OnCancel on_cancel) {
    namespace asio = boost::asio;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    if (slot.is_connected()) slot.template emplace<CancelHook<OnCancel>>(std::move(on_cancel));
    return [handler = std::move(handler), work = std::move(work), slot](Result result) mutable {
        asio::post(work,
                   [handler = std::move(handler), result = std::move(result), slot]() mutable {
                       if (slot.is_connected()) slot.clear();
                       std::move(handler)(std::move(result));
                   });
    };
}

// Keeps a completion alive, uncalled, until the process ends. Used only when the curl thread stops
// at exit with requests in flight: their executors may already be gone, so neither calling nor
// destroying the handlers is safe.
void keep_until_exit(std::move_only_function<void()> keep);

}  // namespace trevalo::upstream::detail
