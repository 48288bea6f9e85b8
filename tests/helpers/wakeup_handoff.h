// Two threads that hand a wake-up back and forth, as the program's threads do: the test of the wake-up on this
// system and under Wine.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/threads/wakeup.h"

namespace tavrinox {

// This thread notifies `ping` and waits for `pong`; a partner waits for `ping`, counts an answer and notifies
// `pong`; `rounds` times. It stops at the first round whose answer does not come within `patience`. Returns `rounds`
// when every answer came in time and the partner answered each round once; less when a wake-up was lost.
inline int hand_back_and_forth(int rounds, std::chrono::milliseconds patience)
{
    Wakeup ping;
    Wakeup pong;
    std::atomic<bool> is_given_up = false;
    int answered = 0;
    std::thread partner([&] {
        for (int round = 0; round < rounds; ++round) {
            ping.wait();
            if (is_given_up)
                return;
            ++answered;
            pong.notify();
        }
    });
    int in_time = 0;
    while (in_time < rounds) {
        ping.notify();
        if (!pong.wait_for(patience))
            break;
        ++in_time;
    }
    // A partner still waiting for its round sees that there is none.
    is_given_up = true;
    ping.notify();
    partner.join();
    return in_time == rounds ? answered : in_time;
}

} // namespace tavrinox
