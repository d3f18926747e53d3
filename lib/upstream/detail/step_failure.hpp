#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <string>

#include "upstream/http_error.hpp"

namespace trevalo::upstream::detail {

// Why one step of a request (a dial, a write, a read) failed, in the words that follow the
// request's URL in its HttpError: Transfer puts the URL and the phase in front. A step that was
// cancelled, by the request's time limit, its stop or an asio cancellation, has the kind
// Cancelled and no detail: only the request knows which of these it was.
struct StepFailure {
    HttpErrorKind kind = HttpErrorKind::Transfer;
    std::string detail;
    bool reading_body = false;  // the answer's head was in: the body was being read

    static StepFailure cancelled(bool reading_body = false) {
        return {HttpErrorKind::Cancelled, {}, reading_body};
    }

    // The failure of an I/O operation that ended with `ec`; `cancelled` says the step's owner
    // had cancelled it, whatever error the operation then reported.
    static StepFailure of_io(const boost::system::error_code& ec, bool cancelled,
                             bool reading_body = false) {
        if (cancelled || ec == boost::asio::error::operation_aborted) {
            return StepFailure::cancelled(reading_body);
        }
        if (ec == boost::asio::error::eof) {
            return {HttpErrorKind::Transfer, "connection closed by the server", reading_body};
        }
        return {HttpErrorKind::Transfer, ec.message(), reading_body};
    }
};

}  // namespace trevalo::upstream::detail
