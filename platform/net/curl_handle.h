// What all clients built on libcurl have in common. Only for the source files of this folder.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace tavrinox::net {

using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
CurlList make_curl_list(const std::vector<std::string>& entries);

// One handle, used by one thread at a time. It checks TLS peers against the system's root certificates,
// for which the environment variable SSL_CERT_FILE may name another file.
class CurlHandle {
public:
    CurlHandle();
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;

    // Back to the state of a new handle, keeping its open connections.
    void reset();

    // Throws RuntimeError when the option is refused. Numbers must be `long` or `curl_off_t`.
    template <typename Value>
    void set(CURLoption option, Value value)
    {
        check(curl_easy_setopt(handle_.get(), option, value));
    }

    // Bounds connecting, and every wait in which the peer sends or takes nothing.
    void set_timeout(std::chrono::seconds timeout);

    CURLcode perform();
    // Describes the failure that `perform` returned.
    std::string error_text(CURLcode code) const;

    // For curl_easy_getinfo; owned by this object.
    CURL* get() const { return handle_.get(); }

private:
    void set_defaults();
    void check(CURLcode code) const;

    std::array<char, CURL_ERROR_SIZE> error_{};
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle_;
};

} // namespace tavrinox::net
