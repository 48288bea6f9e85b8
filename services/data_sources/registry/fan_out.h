#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <string_view>
#include <vector>

#include "services/data_sources/registry/source_set.h"

namespace tavrinox {

// Background work asks one source after the other, so that it adds no threads and little load.
enum class FanOut { parallel, sequential };

// Calls `task` for each index below `count` and returns when all calls have ended. The threads, four
// at most with the caller's, are made for this call: a stalled archive cannot use up a shared pool.
// An exception that leaves a task is logged.
void run_parallel(std::size_t count, FanOut mode, const std::function<void(std::size_t)>& task);

// Runs `question`; an exception is logged as that source's failure in `operation`. A source that ran out of its
// time-out is late for everyone: it is shown as unavailable, and asked no more, until its health check passes.
void ask_guarded(BaseDataSource& source, std::string_view operation, const std::function<void()>& question);

// The lists that `question` gets from each source, joined in the order of `sources` whoever answers
// first. A source that fails or is late contributes nothing.
template <typename Question>
auto ask_all(const std::vector<SourcePtr>& sources, std::string_view operation, const Question& question,
             FanOut mode = FanOut::parallel)
{
    using Answer = std::invoke_result_t<Question, BaseDataSource&>;
    std::vector<Answer> answers(sources.size());
    run_parallel(sources.size(), mode, [&](std::size_t index) {
        ask_guarded(*sources[index], operation, [&] { answers[index] = question(*sources[index]); });
    });

    Answer joined;
    for (Answer& answer : answers)
        joined.insert(joined.end(), std::make_move_iterator(answer.begin()), std::make_move_iterator(answer.end()));
    return joined;
}

} // namespace tavrinox
