// Standard error of a test process: what the platform log and a daemon's threads write.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// What this process writes to standard error while `body` runs.
inline std::string stderr_of(const std::function<void()> &body)
{
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

// The lines "<module> <function>: <message>" of captured standard error.
inline std::vector<std::string> log_lines(const std::string &stderr_text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < stderr_text.size()) {
        size_t nl = stderr_text.find('\n', pos);
        std::string line = stderr_text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? stderr_text.size() : nl + 1;
        size_t start = line.find("] ");
        size_t colon = start == std::string::npos ? start : line.find(':', start);
        size_t text = colon == std::string::npos ? colon : line.find(": ", colon);
        if (text != std::string::npos)
            lines.push_back(line.substr(start + 2, colon - start - 2) + ": " + line.substr(text + 2));
    }
    return lines;
}

} // namespace testsupport
