// The wake-up that the program's threads wait on, for the tests under Wine, where MinGW's C++ library has no futex:
//
//   threads_probe handoff <rounds>   two threads hand a wake-up back and forth, and the number of rounds is printed
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/helpers/wakeup_handoff.h"

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "handoff" && argc == 3) {
        std::cout << "handed back and forth "
                  << tavrinox::hand_back_and_forth(std::atoi(argv[2]), std::chrono::seconds(30)) << " times\n";
        return EXIT_SUCCESS;
    }
    std::cerr << "usage: threads_probe handoff <rounds>\n";
    return EXIT_FAILURE;
}
