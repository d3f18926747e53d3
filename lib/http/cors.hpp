#pragma once

#include "http/router.hpp"

namespace trevalo::http {

// CORS for any origin, method and header, without credentials: every OPTIONS
// request is answered here with 200 and the three allow headers "*"; every
// other response gets `access-control-allow-origin: *`. Both carry `vary`
// naming the request headers the answer depends on.
Layer cors_layer();

}  // namespace trevalo::http
