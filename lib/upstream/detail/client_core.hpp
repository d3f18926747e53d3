#pragma once

#include <curl/curl.h>

#include "upstream/http_client.hpp"
#include "upstream/proxy.hpp"

namespace trevalo::upstream::detail {

// What one HttpClient and all its copies share: the settings and the connection pool.
struct ClientCore {
    ClientCore(ClientOptions options, ProxySettings proxies, CURLSH* share)
        : options(options), proxies(std::move(proxies)), share(share) {}
    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;
    ~ClientCore();

    const ClientOptions options;
    const ProxySettings proxies;
    CURLSH* const share;  // shares CURL_LOCK_DATA_CONNECT: this client's connection pool
};

}  // namespace trevalo::upstream::detail
