#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/error_answers.h"
#include "platform/web/route_group.h"

namespace tavrinox::web {

// Takes a request to its handler. Set it up on one thread; from then on the const members are thread-safe.
class Router {
public:
    using KeySource = std::function<std::string()>;
    using AfterRequest = std::function<void(Request&, Response&)>;

    // `session_key` is asked before the handler, to check the session cookie, and again after it, to sign.
    explicit Router(KeySource session_key);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // `prefix` is empty or like "/patient". Throws ValueError for a malformed pattern.
    void mount(const RouteGroup& group, std::string_view prefix = {});
    // Serves `directory` under "/static" as the endpoint "static" with the parameter `filename`.
    void serve_static(std::filesystem::path directory);
    // Sees every answer, errors included, before the session is saved.
    void after_request(AfterRequest hook);
    // The table that answers every error but HttpError, which ends the request with its own status. An error
    // that no row takes is logged and gives 500.
    void answer_errors(ErrorAnswers answers);

    // Answers the request, with an error page if need be. It needs no network.
    Response dispatch(Request& request) const;

    // The body a route takes unless it names a limit of its own: as much as the parsers hold in memory.
    static constexpr std::uint64_t default_max_body_size = max_parsed_body_size;

    // The body that a stranger may send, whatever the route: enough for the forms of a login, of a password reset
    // and of a single sign-on. A stranger is a caller for whom no guard names an owner (MemoryBudget::Task).
    static constexpr std::uint64_t stranger_max_body_size = std::uint64_t{16} << 10;

    // What may follow a request's head.
    struct BodyAdmission {
        // Given at once, with the body left unread.
        std::optional<Response> answer;
        std::uint64_t max_body_size = 0;
        // Whom the route's guards name as the caller; empty for a stranger.
        std::string owner;
    };
    // Judges a request by its head, before any of its body is read. A path or method that no route takes is
    // answered at once. A route's limit holds only when its guards let the caller pass and name an owner; for a
    // stranger it is cut to `stranger_max_body_size`, and the guards refuse the whole request as usual.
    BodyAdmission admit_body(const Request& head) const;

    // The path of an endpoint. Values that its pattern doesn't name become the query.
    // Throws ValueError for an unknown endpoint or a missing value.
    std::string url_for(std::string_view endpoint, const Fields& values = {}) const;
    bool has_endpoint(std::string_view endpoint) const;
    // The endpoint that `dispatch` would choose.
    std::optional<std::string> endpoint_of(const Request& request) const;
    // Gives the request the session of its cookie, as `dispatch` does: for a request that is answered elsewhere,
    // such as a WebSocket upgrade, but sent with the same cookies.
    void open_session(Request& request) const;

private:
    struct Entry;

    void add(Route route);
    const Entry* find(const Request& request, Fields& params) const;
    bool passes_guards(Request& request, const Entry& entry) const;
    Response run_route(Request& request) const;
    Response answer_unrouted(const Request& request) const;
    Response answer_error(Request& request, const std::exception& error) const;
    void save_session(const Request& request, Response& response) const;

    KeySource session_key_;
    std::vector<Entry> entries_;
    std::vector<AfterRequest> after_request_;
    ErrorAnswers error_answers_;
};

} // namespace tavrinox::web
