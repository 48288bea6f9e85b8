// The wake-up that the program's threads wait on, for the tests under Wine, where MinGW's C++ library has no futex:
//
//   threads_probe handoff <rounds>   two threads hand a wake-up back and forth, and the number of rounds is printed
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform/threads/wakeup.h"

namespace {

int hand_back_and_forth(int rounds)
{
    tavrinox::Wakeup ping;
    tavrinox::Wakeup pong;
    int answered = 0;
    std::thread partner([&] {
        for (int round = 0; round < rounds; ++round) {
            ping.wait();
            ++answered;
            pong.notify();
        }
    });
    for (int round = 0; round < rounds; ++round) {
        ping.notify();
        pong.wait();
    }
    partner.join();
    return answered;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "handoff" && argc == 3) {
        std::cout << "handed back and forth " << hand_back_and_forth(std::atoi(argv[2])) << " times\n";
        return EXIT_SUCCESS;
    }
    std::cerr << "usage: threads_probe handoff <rounds>\n";
    return EXIT_FAILURE;
}
