/*
 * Builds error pages and picks the row that answers an error. `page` captures the status and the
 * choice of text; `answer` runs the first row that matches.
 */
#include "platform/web/error_answers.h"

#include <algorithm>

namespace tavrinox::web {

ErrorAnswers::Answer ErrorAnswers::page(int status, ErrorText text)
{
    return [status, text](const std::exception& error) {
        return error_response(status, text == ErrorText::shown ? error.what() : "");
    };
}

std::optional<Response> ErrorAnswers::answer(const std::exception& error) const
{
    const auto row = std::ranges::find_if(rows_, [&](const Row& candidate) { return candidate.takes(error); });
    if (row == rows_.end())
        return std::nullopt;
    return row->answer(error);
}

} // namespace tavrinox::web
