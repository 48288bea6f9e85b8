// The table from which the router answers an error that leaves a guard or a handler: one row for each kind of
// error, so that a refusal reads alike on every route. Set it up on one thread; from then on it is thread-safe.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "platform/web/response.h"

namespace tavrinox::web {

// Whether the standard error page shows the error's own text, or the reason phrase of its status only.
enum class ErrorText {
    hidden,
    shown,
};

class ErrorAnswers {
public:
    using Answer = std::function<Response(const std::exception&)>;

    // Answers errors of `Kind` and of the kinds derived from it. Rows are tried in the order in which they were
    // added, so a kind must come before the kinds that it derives from.
    template <class Kind>
    ErrorAnswers& add(Answer answer)
    {
        rows_.push_back({[](const std::exception& error) { return dynamic_cast<const Kind*>(&error) != nullptr; },
                         std::move(answer)});
        return *this;
    }

    // The same with the standard error page for `status`.
    template <class Kind>
    ErrorAnswers& add(int status, ErrorText text = ErrorText::hidden)
    {
        return add<Kind>(page(status, text));
    }

    static Answer page(int status, ErrorText text);

    // The answer of the first row that takes the error; nothing when none does.
    std::optional<Response> answer(const std::exception& error) const;

private:
    struct Row {
        std::function<bool(const std::exception&)> takes;
        Answer answer;
    };

    std::vector<Row> rows_;
};

} // namespace tavrinox::web
