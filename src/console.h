// The one place where engine text reaches the process's standard output.
#pragma once

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

// Writes `line` and a newline to std::cout and flushes it. The lock keeps
// lines of simulators stepped on different threads whole. A write that fails
// (a full disk, a full non-blocking pipe) loses that line only: the stream's
// error state is cleared before and after, so it never silences the lines
// that follow, and nothing is retried, so a reader that stopped reading
// never makes the engine wait.
inline void write_console_line(const std::string& line) {
    static std::mutex console_lock;
    const std::lock_guard<std::mutex> lock(console_lock);
    std::cout.clear();
    std::cout << line << '\n';
    std::cout.flush();
    std::cout.clear();
    std::clearerr(stdout);
}
