/*
 * Matches a request's path and method against a table of entries and turns the outcome into a
 * response. Entries are added during setup; dispatch then loads the session, lets find pick the
 * entry, applies the cross-site check and the guards, and calls the handler. Exceptions become
 * error responses, after which the hooks run and a changed session goes back into a cookie.
 * admit_body goes through the matching and the guards beforehand on a copy of the request, to
 * decide how large a body may follow.
 */
#include "platform/web/router.h"

#include <algorithm>
#include <set>

#include <fmt/ranges.h>

#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/text/encoding.h"
#include "platform/threads/memory_budget.h"
#include "platform/web/cross_site.h"
#include "platform/web/path_pattern.h"
#include "platform/web/send_file.h"

namespace tavrinox::web {

namespace {

constexpr const char* session_cookie = "session";

// Names the endpoint and not the path, which may hold a token.
Response fail(const Request& request, const std::exception& error)
{
    logging::error("Exception on {} [{}]: {}", request.endpoint(), request.method(), error.what());
    return error_response(500);
}

} // namespace

struct Router::Entry {
    PathPattern pattern;
    Route route;

    bool allows(std::string_view method) const
    {
        return std::ranges::find(route.methods, method) != route.methods.end();
    }
};

Router::Router(KeySource session_key)
    : session_key_(std::move(session_key))
{
}

// Defined here because destroying the vector of entries needs the complete Entry, which the header
// only declares.
Router::~Router() = default;

void Router::add(Route route)
{
    // The braces fix the order from left to right: the pattern is compiled from the route's text
    // before the route is moved away.
    Entry entry{PathPattern(route.pattern), std::move(route)};
    // A route for GET answers HEAD as well, so HEAD also appears in the Allow header of
    // answer_unrouted.
    if (entry.allows("GET"))
        entry.route.methods.emplace_back("HEAD");
    entries_.push_back(std::move(entry));
}

void Router::mount(const RouteGroup& group, std::string_view prefix)
{
    // Each route is copied, so the group stays as it was and can be mounted again under another
    // prefix. With the prefix "/patient", a pattern "/list" is added as "/patient/list".
    for (Route route : group.routes()) {
        route.pattern.insert(0, prefix);
        add(std::move(route));
    }
}

void Router::serve_static(std::filesystem::path directory)
{
    add({{"GET"}, "/static/<path:filename>", "static", {}, [directory = std::move(directory)](Request& request) {
             return send_from_directory(request, directory, request.param("filename"));
         }});
}

void Router::after_request(AfterRequest hook)
{
    after_request_.push_back(std::move(hook));
}

void Router::answer_errors(ErrorAnswers answers)
{
    error_answers_ = std::move(answers);
}

Response Router::dispatch(Request& request) const
{
    request.router_ = this;
    Response response;
    try {
        // A subrequest skips the cookie here and sets none in save_session. The key is fetched
        // inside the try, so a failure to get it ends in answer_error like one of the handler.
        if (const auto cookie = request.cookie(session_cookie); cookie && !request.is_subrequest_)
            request.session_ = Session::from_cookie(*cookie, session_key_());
        response = run_route(request);
    } catch (const std::exception& error) {
        response = answer_error(request, error);
    }

    // A try of its own, because the hooks also run on the responses of answer_error. If a hook or
    // the saving of the session throws, the response made so far is dropped for a plain 500, the
    // remaining hooks are skipped and no session cookie is sent.
    try {
        for (const AfterRequest& hook : after_request_)
            hook(request, response);
        save_session(request, response);
    } catch (const std::exception& error) {
        return fail(request, error);
    }
    return response;
}

void Router::open_session(Request& request) const
{
    // There is no try here: what the key source or the parsing of the cookie throws reaches the
    // caller.
    if (const auto cookie = request.cookie(session_cookie))
        request.session_ = Session::from_cookie(*cookie, session_key_());
}

Router::BodyAdmission Router::admit_body(const Request& head) const
{
    // A copy, so that what the guards note in the session or attach is forgotten.
    Request probe = head;
    const Entry* entry = find(probe, probe.params_);
    if (!entry) {
        // No handler runs for it, so the body could change nothing.
        return {dispatch(probe)};
    }
    const std::uint64_t limit = entry->route.max_body_size.value_or(default_max_body_size);
    // The guards name the caller, for this task only.
    const MemoryBudget::Task task;
    // The order matters: the guards must have run before the owner is read, since they are what
    // names it. A stranger's limit is the smaller of the two: a route that takes 1 MiB is cut to
    // 16 KiB, while one that takes 4 KiB stays at 4 KiB.
    if (entry->route.guards.empty() || !passes_guards(probe, *entry) || MemoryBudget::Task::owner().empty())
        return {std::nullopt, std::min(limit, stranger_max_body_size)};
    return {std::nullopt, limit, MemoryBudget::Task::owner()};
}

// Prepares the request as dispatch and run_route do, but keeps only whether a guard refused. The
// refusal itself is made later, when the guards run again in run_route.
bool Router::passes_guards(Request& request, const Entry& entry) const
{
    request.router_ = this;
    request.endpoint_ = entry.route.endpoint;
    try {
        if (const auto cookie = request.cookie(session_cookie); cookie && !request.is_subrequest_)
            request.session_ = Session::from_cookie(*cookie, session_key_());
        return std::ranges::none_of(entry.route.guards,
                                    [&request](const Guard& guard) { return guard(request).has_value(); });
    } catch (const std::exception&) {
        // A guard that throws counts as a refusal, so the caller gets no more than a stranger's
        // limit.
        return false;
    }
}

// Returns null, with `params` untouched, when no entry takes both the path and the method. The
// pointer leads into `entries_`, so a later add may invalidate it.
const Router::Entry* Router::find(const Request& request, Fields& params) const
{
    const Entry* best = nullptr;
    for (const Entry& entry : entries_) {
        auto matched = entry.pattern.match(request.path());
        // An entry replaces the best so far only if its pattern is more specific; otherwise the
        // one added first stays. `params` is overwritten together with `best`, so the two belong
        // to the same entry.
        if (matched && entry.allows(request.method())
            && (!best || entry.pattern.is_more_specific_than(best->pattern))) {
            best = &entry;
            params = *std::move(matched);
        }
    }
    return best;
}

Response Router::run_route(Request& request) const
{
    const Entry* entry = find(request, request.params_);
    if (!entry)
        return answer_unrouted(request);

    // Set before the checks, so that fail can name the endpoint in the log even when a guard
    // throws.
    request.endpoint_ = entry->route.endpoint;
    if (auto refusal = refuse_cross_site(request, entry->route.cross_site))
        return *std::move(refusal);
    // Guards run in their listed order, and the first that returns a response ends the request:
    // neither later guards nor the handler run.
    for (const Guard& guard : entry->route.guards) {
        if (auto refusal = guard(request))
            return *std::move(refusal);
    }
    return entry->route.handler(request);
}

// Tells apart three cases: the path exists for other methods, it would exist with a slash at its
// end, or it is unknown.
Response Router::answer_unrouted(const Request& request) const
{
    const auto methods_at = [this](std::string_view path) {
        std::set<std::string> methods;
        for (const Entry& entry : entries_) {
            if (entry.pattern.match(path))
                methods.insert(entry.route.methods.begin(), entry.route.methods.end());
        }
        return methods;
    };

    // For a path that only has a GET route, a POST gets 405 with "Allow: GET, HEAD, OPTIONS", and
    // an OPTIONS gets an empty answer with the same header. The set sorts the names and drops
    // duplicates from several entries.
    if (auto allowed = methods_at(request.path()); !allowed.empty()) {
        allowed.insert("OPTIONS");
        Response response = request.method() == "OPTIONS" ? Response() : error_response(405);
        response.headers.set("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
        return response;
    }

    const std::string slashed = request.path() + '/';
    if (request.path().ends_with('/') || methods_at(slashed).empty())
        return error_response(404);
    const std::string_view query = request.query_string();
    // Status 308 makes the client repeat the same method and body at the new address, where 301 or
    // 302 could turn a POST into a GET. The query is passed on as it came.
    return redirect(fmt::format("{}{}{}", text::percent_encode(slashed, "/"), query.empty() ? "" : "?", query), 308);
}

Response Router::answer_error(Request& request, const std::exception& error) const
{
    // Checked before the table, so a row there cannot override the status that an HttpError
    // carries.
    if (const auto* http_error = dynamic_cast<const HttpError*>(&error))
        return error_response(http_error->status(), http_error->what());
    try {
        if (auto response = error_answers_.answer(error))
            return *std::move(response);
    } catch (const std::exception& second_error) {
        return fail(request, second_error);
    }
    return fail(request, error);
}

void Router::save_session(const Request& request, Response& response) const
{
    const Session& session = request.session();
    // An unchanged session sends no cookie, so the one in the browser stays as it is. A session
    // that was changed until it is empty deletes the cookie.
    if (!session.changed() || request.is_subrequest_)
        return;
    if (session.data().empty())
        response.delete_cookie(session_cookie);
    else
        response.set_cookie(session_cookie, session.to_cookie(session_key_()));
}

std::string Router::url_for(std::string_view endpoint, const Fields& values) const
{
    // Several entries may share an endpoint. They are tried in the order they were added, and the
    // first whose pattern can be built from the values wins.
    for (const Entry& entry : entries_) {
        if (entry.route.endpoint != endpoint)
            continue;
        if (auto url = entry.pattern.build(values))
            return *std::move(url);
    }
    throw ValueError(fmt::format("Cannot build a URL for '{}': {}", endpoint,
                                 has_endpoint(endpoint) ? "a value is missing" : "no such endpoint"));
}

bool Router::has_endpoint(std::string_view endpoint) const
{
    return std::ranges::any_of(entries_, [&](const Entry& entry) { return entry.route.endpoint == endpoint; });
}

std::optional<std::string> Router::endpoint_of(const Request& request) const
{
    // The parameters go into a local that is thrown away, so the request is not altered.
    Fields params;
    const Entry* entry = find(request, params);
    return entry ? std::optional(entry->route.endpoint) : std::nullopt;
}

} // namespace tavrinox::web
