#pragma once

namespace drovane::exit_status {

constexpr int ok = 0;
constexpr int missing_argument = 1;
constexpr int invalid_argument = 2;
constexpr int unreadable_root_file = 3;
constexpr int directories_not_created = 4;
constexpr int already_installed = 5;
// Orderly stops: the run cannot go on and says why on standard error.
constexpr int argument_not_utf8 = 6;
constexpr int log_file_not_opened = 7;
constexpr int root_file_not_written = 8;
constexpr int internal_failure = 9;
// Another run of this tool held the root file for longer than a run waits.
constexpr int root_file_busy = 10;

}  // namespace drovane::exit_status
