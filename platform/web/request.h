#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/blob.h"
#include "platform/text/json.h"
#include "platform/web/fields.h"
#include "platform/web/form.h"
#include "platform/web/session.h"

namespace tavrinox::web {

class Router;

// The connection that a request came over.
struct Peer {
    std::string address;
    bool secure = false;
};

// One HTTP request with everything that belongs to it. Used by one thread at a time.
// The path, arguments, form fields and header values are always valid UTF-8.
class Request {
public:
    // `target` is the percent-encoded path with its query. Of an absolute URL only those two count.
    Request(std::string method, std::string_view target, const Headers& headers = {}, os::Blob body = {},
            Peer peer = {});

    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; } // Path and query as they were sent.
    const std::string& path() const { return path_; } // Decoded.
    std::string_view query_string() const;
    const std::string& remote_address() const { return peer_.address; }
    bool is_secure() const { return peer_.secure; }
    std::string scheme() const { return peer_.secure ? "https" : "http"; }
    // The Host header, with its port if it has one. The client chooses it freely.
    std::string host() const;
    std::string origin() const { return scheme() + "://" + host(); }

    const Headers& headers() const { return headers_; }
    std::optional<std::string> header(std::string_view name) const { return headers_.get(name); }
    std::optional<std::string> cookie(std::string_view name) const;

    // The query. `arg` gives the first value; `args().get_all(name)` gives every one.
    const Fields& args() const { return args_; }
    std::optional<std::string> arg(std::string_view name) const { return args_.get(name); }

    // The posted form, read on first use. Throws as `parse_form` does.
    const Fields& form() const { return parsed_form().fields; }
    std::optional<std::string> form(std::string_view name) const { return form().get(name); }
    const std::vector<UploadedFile>& files() const { return parsed_form().files; }
    // The first file of that form field, or null.
    const UploadedFile* file(std::string_view field) const;

    const os::Blob& body() const { return body_; }
    // Whether the content type declares JSON.
    bool is_json() const;
    // The body as JSON. Throws HttpError: 415 unless `is_json`, 400 when malformed, 413 when too large.
    Json json() const;
    // The same, but null in place of every error.
    Json json_or_null() const;

    // "group.name" of the route that matched; empty when none did.
    const std::string& endpoint() const { return endpoint_; }
    // The value of `<name>` or `<path:name>`, and of `<int:name>`, in the route's pattern.
    std::string param(std::string_view name) const;
    std::int64_t int_param(std::string_view name) const;

    Session& session() { return session_; }
    const Session& session() const { return session_; }
    void flash(const std::string& text, const std::string& category = "message") { session_.flash(text, category); }

    // The router that dispatches this request.
    const Router& router() const;
    // See Router::url_for. Put `origin()` in front for an absolute URL.
    std::string url_for(std::string_view endpoint, const Fields& values = {}) const;

    // Before a change that must not be made unless its answer reaches the client, such as filing an upload or saving
    // settings: whether the server will deliver the answer. False while the server stops, once its grace is over;
    // the change must then not be made. True for a request that no server delivers.
    bool promise_answer() const { return !answer_promise_ || answer_promise_(); }
    // Set by the server that delivers the answer.
    void set_answer_promise(std::function<bool()> promise) { answer_promise_ = std::move(promise); }

    // A GET of `url` by the same client, with its cookies and a copy of its session, for `router().dispatch`.
    // The guards of the route run as usual.
    Request subrequest(std::string_view url) const;

    // Keeps one value per type for the rest of the request, such as the logged-in user.
    template <typename T>
    T& attach(T value)
    {
        if (T* existing = attachment<T>())
            return *existing = std::move(value);
        return attachments_.emplace_back().emplace<T>(std::move(value));
    }

    // Null when no value of that type is attached.
    template <typename T>
    T* attachment()
    {
        for (std::any& candidate : attachments_) {
            if (T* value = std::any_cast<T>(&candidate))
                return value;
        }
        return nullptr;
    }

private:
    friend class Router;

    const Form& parsed_form() const;

    std::string method_;
    std::string target_;
    std::string path_;
    Fields args_;
    Headers headers_;
    os::Blob body_;
    Peer peer_;
    mutable std::optional<Form> form_;

    const Router* router_ = nullptr;
    std::string endpoint_;
    Fields params_;
    Session session_;
    bool is_subrequest_ = false;
    std::function<bool()> answer_promise_;
    std::list<std::any> attachments_;
};

} // namespace tavrinox::web
