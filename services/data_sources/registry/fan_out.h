#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "services/data_sources/registry/source_set.h"

namespace tavrinox {

// Background work asks one source after the other, so that it adds no threads and little load.
enum class FanOut { parallel, sequential };

// The sources that did not answer one request: their question failed, or they were late. Such a source is not
// empty, and what it may hold must not be taken for absent. Thread-safe, since a late call may still add to it.
class UnansweredSources {
public:
    void add(const std::string& key);
    bool contains(const std::string& key) const;
    std::vector<std::string> keys() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> keys_;
};

// Runs `question`; an exception is logged as that source's failure in `operation`, and false is returned. A source
// that ran out of its time-out is late for everyone, and one whose database, driver or peer failed cannot read:
// either is shown as unavailable, and asked no more, until its health check passes.
bool ask_guarded(BaseDataSource& source, std::string_view operation, const std::function<void()>& question);

// Whether `error`, thrown by a question to a source, says that its archive failed to read (its database or driver,
// or its peer), or ran out of its time-out, rather than that the question has no answer there.
bool is_failure_to_read(const std::exception& error);

// Whether a call of `source` that a fan-out stopped waiting for still runs. Such a source is not asked meanwhile.
bool has_late_call(const BaseDataSource& source);

// Calls `task(index)` for each of `sources`, each on a thread of its own (kept for later calls once it has ended),
// and waits for each at most a little longer than the source's answer_time_limit(), so that an archive whose driver
// hangs holds nobody up. A source that is late is shown as unavailable, as ask_guarded() does, and while a late call of
// it still runs it is not asked at all, so that late calls cannot pile up threads. A wait beyond a turn's patience
// (SourceTurns::patience) takes a place among the slow handlers (SlowHandlers); without one, the calls that have not
// ended are left as late ones are, but their sources are not shown as unavailable. With FanOut::sequential, the tasks
// run one after the other on the caller's thread and are all waited for. Returns which tasks ended in time.
//
// A late task runs on after this returns, so `task` is copied and must own, or share, everything that it touches,
// including where it writes its answer; the sources are kept alive until it ends. An exception that leaves a task
// is logged.
std::vector<bool> ask_each_in_time(const std::vector<SourcePtr>& sources, std::string_view operation,
                                   std::function<void(std::size_t)> task, FanOut mode = FanOut::parallel);

// The lists that `question` gets from each source, joined in the order of `sources` whoever answers
// first. A source that fails or is late contributes nothing, and is added to `unanswered` when that is given.
// `question` is copied, as ask_each_in_time() says, and must hold no references to the caller's locals.
template <typename Question>
auto ask_all(const std::vector<SourcePtr>& sources, std::string_view operation, Question question,
             FanOut mode = FanOut::parallel, std::shared_ptr<UnansweredSources> unanswered = {})
{
    using Answer = std::invoke_result_t<Question, BaseDataSource&>;
    auto answers = std::make_shared<std::vector<Answer>>(sources.size());
    auto failed = std::make_shared<std::vector<char>>(sources.size(), 0);
    const std::vector<bool> in_time = ask_each_in_time(
        sources, operation,
        [answers, failed, sources, operation = std::string(operation),
         question = std::move(question)](std::size_t index) {
            if (!ask_guarded(*sources[index], operation, [&] { (*answers)[index] = question(*sources[index]); }))
                (*failed)[index] = 1;
        },
        mode);

    Answer joined;
    for (std::size_t index = 0; index < sources.size(); ++index) {
        if (!in_time[index] || (*failed)[index]) {
            if (unanswered)
                unanswered->add(sources[index]->key());
            continue;
        }
        Answer& answer = (*answers)[index];
        joined.insert(joined.end(), std::make_move_iterator(answer.begin()), std::make_move_iterator(answer.end()));
    }
    return joined;
}

} // namespace tavrinox
