/*
 * Reads one line from standard input and, at a terminal, turns echo off for the read and restores
 * the saved settings before the result is judged.
 */
#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace velkor::platform {

Result<std::string> readSecretLine(std::string_view prompt) {
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        std::fwrite(prompt.data(), 1, prompt.size(), stderr);
        std::fflush(stderr);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr); // the Enter that was not echoed
    }
    // An empty line is not a failure: getline succeeds and the caller gets an empty string.
    if (!got) return fail("no password on standard input");
    // getline drops only the \n, so "abc\r\n" would otherwise keep its \r.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

} // namespace velkor::platform
