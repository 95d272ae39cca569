// Running a shell command from a test and collecting what it prints.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace testsupport {

struct command_result {
    int status; // the exit status, or -1 when it did not exit (or could not start)
    std::string out;
};

// Runs `command` through the shell; its standard output (add "2>&1" for error too).
// `word` quoted for the shell: it reaches the command as one argument, unchanged.
inline std::string shell_quoted(const std::string &word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// `text` without its trailing newlines and spaces.
inline std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

inline command_result run_command(const std::string &command)
{
    command_result r{-1, ""};
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.out.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

} // namespace testsupport
