// Console lines and refusals: every line the simulator prints and every
// input it refuses goes through here.
#include "basic_simulator.h"

#include "console.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

void SIMULATOR::report(const char* kind, const std::string& line) {
    if (console) {
        write_console_line(line);
    } else {
        const auto counted = diagnostics.find(kind);
        if (counted != diagnostics.end()) {
            ++counted->second;
        } else {
            diagnostics.emplace(kind, 1);
        }
    }
}

// The console shows why a scenario was refused even when the caller swallows
// the exception.
void SIMULATOR::fail(Refusal kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A position such as 1e300 prints as hundreds of digits: size the text
    // to the message rather than cut it.
    std::string message(static_cast<std::size_t>(std::max(length, 0)), '\0');
    std::vsnprintf(message.data(), message.size() + 1, format, again);
    va_end(again);
    report(format, message);
    throw EngineRefusal(kind, message);
}

void SIMULATOR::refuse_not_initiated() {
    throw EngineRefusal(Refusal::not_initiated, "Environment not initiated!");
}

const char* refusal_name(Refusal kind) {
    switch (kind) {
        case Refusal::source:
            return "source";
        case Refusal::map:
            return "map";
        case Refusal::wind:
            return "wind";
        case Refusal::currents:
            return "currents";
        case Refusal::positions:
            return "positions";
        case Refusal::not_initiated:
            return "not_initiated";
        case Refusal::records:
            return "records";
    }
    return "unknown";
}
