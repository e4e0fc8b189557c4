// Runs another program of the test suite as a child process, for behaviour
// that only shows when a process ends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

// Runs `program` with `arguments` and waits for it to end: its exit status,
// or nullopt (the child then killed) when it has not ended within `bound`.
// The bound only tells a hang from a slow machine; keep it generous.
std::optional<int> run_child(const std::string& program, const std::vector<std::string>& arguments,
                             std::chrono::seconds bound);

}  // namespace velmora::testing
