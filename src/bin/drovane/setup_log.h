// The tool's log: one line per record, appended and flushed at once.
#pragma once

#include <string>
#include <string_view>

namespace drovane {

enum class Level { error, warn, info, debug, trace };

// Opens the log file named by PDU_API_SETUP_LOG (or the default) for
// appending and installs it for the rest of the process. False, with the
// reason in `error`, when the file cannot be opened.
bool setup_logging(std::string& log_path, std::string& error);

void log(Level level, std::string_view message);
inline void log_info(std::string_view message) { log(Level::info, message); }
inline void log_error(std::string_view message) { log(Level::error, message); }

}  // namespace drovane
