/*
 * Wraps a libcurl easy handle so that it has the same defaults when new and after a reset, and so
 * that refused options become exceptions. The constructor and reset() both go through
 * set_defaults(), which also ties the handle to the object's error buffer.
 */
#include "platform/net/curl_handle.h"

#include <algorithm>
#include <new>

#include "platform/errors.h"
#include "platform/os/environment.h"

namespace tavrinox::net {

namespace {

CURL* new_handle()
{
    // The static runs the global set-up once, even when threads race here, and keeps its result,
    // so a failure makes each later handle throw too.
    static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* handle = initialized == CURLE_OK ? curl_easy_init() : nullptr;
    if (!handle)
        throw RuntimeError("libcurl could not be initialised");
    return handle;
}

} // namespace

CurlList make_curl_list(const std::vector<std::string>& entries)
{
    CurlList list(nullptr, curl_slist_free_all);
    for (const std::string& entry : entries) {
        curl_slist* head = curl_slist_append(list.get(), entry.c_str());
        if (!head)
            throw std::bad_alloc();
        // Appending to a non-empty list returns the same head, so ownership is taken only once; a
        // second reset() would free the list still in use.
        if (!list)
            list.reset(head);
    }
    return list;
}

CurlHandle::CurlHandle()
    : handle_(new_handle(), curl_easy_cleanup)
{
    set_defaults();
}

void CurlHandle::reset()
{
    curl_easy_reset(handle_.get());
    // Resetting the handle leaves the buffer as it is, and error_text() would go on showing the
    // last failure.
    error_.front() = '\0';
    set_defaults();
}

void CurlHandle::set_defaults()
{
    set(CURLOPT_ERRORBUFFER, error_.data());
    set(CURLOPT_NOSIGNAL, 1L);
    if (const auto roots = os::get_environment("SSL_CERT_FILE"); roots && !roots->empty())
        set(CURLOPT_CAINFO, roots->c_str());
    else
        set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

void CurlHandle::set_timeout(std::chrono::seconds timeout)
{
    // To libcurl, 0 means no limit.
    const long seconds = std::max(1L, static_cast<long>(timeout.count()));
    set(CURLOPT_CONNECTTIMEOUT, seconds);
    set(CURLOPT_SERVER_RESPONSE_TIMEOUT, seconds);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, seconds);
}

CURLcode CurlHandle::perform()
{
    return curl_easy_perform(handle_.get());
}

std::string CurlHandle::error_text(CURLcode code) const
{
    // libcurl fills the buffer only when it has details; otherwise the general text for the code
    // must do.
    return error_.front() != '\0' ? error_.data() : curl_easy_strerror(code);
}

void CurlHandle::check(CURLcode code) const
{
    if (code != CURLE_OK)
        throw RuntimeError(curl_easy_strerror(code));
}

} // namespace tavrinox::net
