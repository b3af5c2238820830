// The time every logger reads. It is the system clock unless a test puts a
// clock of its own in place, so that second and day changes can be shown
// without waiting for them.
#pragma once

#include <chrono>
#include <functional>

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// The current time for stamps, dates and prefixes.
std::chrono::system_clock::time_point LogNow();

// Makes `clock` the source of LogNow; an empty function restores the system
// clock. Safe on any thread.
void SetLogClock(LogClock clock);
