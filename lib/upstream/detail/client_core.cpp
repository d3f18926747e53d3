#include "upstream/detail/client_core.hpp"

#include "upstream/detail/curl_engine.hpp"

namespace trevalo::upstream::detail {

ClientCore::~ClientCore() {
    // The last transfer using the pool is gone; its connections close on the curl thread.
    CurlEngine::instance().post([share = share] { curl_share_cleanup(share); });
}

}  // namespace trevalo::upstream::detail
