// Running one command text through the factory agent's dispatcher, as its channel does,
// on the test's thread.  Only for tests that link the agent's library (vek_*_test.cpp):
// header only, since the test support library does not link it.
#pragma once

#include <string>
#include <vector>

#include "vek/vek.h"

namespace vek_test {

// The dispatcher's result; the reply text in `reply_out` when given.
inline int run(const std::string &command, std::string *reply_out = nullptr)
{
    std::vector<char> text(command.begin(), command.end());
    text.push_back('\0');
    char *words[VEK_MAX_WORDS];
    int count = vek_split_command(text.data(), words);
    char reply[VEK_TEXT_SIZE] = {0};
    int result = vekProcess(count, words, reply, sizeof(reply));
    if (reply_out)
        *reply_out = reply;
    return result;
}

} // namespace vek_test
