// Configuration parsing, the line format, the template and the default log
// path; no logger is ever installed in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "logging.h"
#include "temp_home.h"
#include "text.h"

namespace {

using velmora::logging::Config;
using velmora::logging::Level;
namespace logging = velmora::logging;
namespace fs = std::filesystem;

// Every case starts from Off and "default.log", so a result equal to these means the text left
// that field unchanged.
Config parse(const std::string& text) { return logging::parse_config(text, Config{Level::Off, "default.log"}); }

// A level line must start, after blanks, with lower-case "loglevel" and hold an "="; the value
// ends at the next "=", is trimmed and read regardless of case, and the last such line wins. An
// empty or unknown value sets Off, so "loglevel == debug" gives Off.
TEST(ParseConfig, LevelLines) {
  struct Case {
    const char* text;
    Level want;
  };
  const Case cases[] = {
      {"loglevel = debug", Level::Debug},
      {"loglevel=error", Level::Error},
      {"loglevel = warn", Level::Warn},
      {"loglevel = info", Level::Info},
      {"loglevel = trace", Level::Trace},
      {"loglevel = TRACE", Level::Trace},           // value in capitals
      {"   loglevel   =   Info   \r", Level::Info},  // blanks around line, key and "="
      {"\tloglevel\t=\tdebug\t", Level::Debug},
      {"loglevel = off", Level::Off},
      {"loglevel = ", Level::Off},                 // empty value
      {"loglevel == debug", Level::Off},           // second "=" right after the first
      {"loglevel = debug = trace", Level::Debug},  // text after a second "=" ignored
      {"loglevel = debgu", Level::Off},            // misspelt
      {"logleveling = info", Level::Info},         // anything may follow the eight characters
      {"LogLevel = debug", Level::Off},            // key in other case: not a level line
      {"# loglevel = debug", Level::Off},
      {"loglevel debug", Level::Off},  // no "=": ignored
      {"loglevel = error\nloglevel = info", Level::Info},  // last one wins
      {"loglevel = error\nloglevel debug", Level::Error},  // a line without "=" changes nothing
      {"loglevel = error\nloglevel =", Level::Off},        // an empty value sets off
      {"loglevel = error\r\n\r\n# x\r\nfoo = bar\r\n", Level::Error},
      {"", Level::Off},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text).level, c.want) << c.text;
}

// Path values follow the same key, "=" and trimming rules but keep their case and take no
// expansion. Unlike the level, an empty value leaves the earlier path in place instead of
// resetting it.
TEST(ParseConfig, PathLines) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"logpath = /var/log/v.log", "/var/log/v.log"},
      {"  logpath=  /a b/c.log  ", "/a b/c.log"},  // surrounding blanks go, inner ones stay
      {"logpath = /x=y/z.log", "/x"},               // cut at the next "="
      {"logpath = C:\\Logs\\V.LOG", "C:\\Logs\\V.LOG"},  // case kept
      {"logpath = ~/v.log", "~/v.log"},                  // no expansion
      {"logpath = ", "default.log"},                     // empty value keeps the path
      {"logpath /a.log", "default.log"},                 // no "="
      {"LOGPATH = /a.log", "default.log"},
      {"#logpath = /a.log", "default.log"},
      {"logpath = /a.log\nlogpath = /b.log", "/b.log"},
      {"logpath = /a.log\nlogpath =  ", "/a.log"},
      {"logpathx = rel.log", "rel.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text).log_path, c.want) << c.text;
}

// The template's only logpath line is commented out, so the path stays as given, and its loglevel
// line says off.
TEST(ParseConfig, TheTemplateMeansOffAndTheDefaultPath) {
  Config config = parse(std::string(logging::CONFIG_TEMPLATE));
  EXPECT_EQ(config.level, Level::Off);
  EXPECT_EQ(config.log_path, "default.log");
}

TEST(ConfigTemplate, ElevenLinesByteForByte) {
  EXPECT_EQ(logging::CONFIG_TEMPLATE,
            "# velmora Configuration File\n# \n# Logging Configuration\n"
            "# Supported levels: off, error, warn, info, debug, trace\n"
            "# Default: off (no logging overhead)\nloglevel = off\n\n# Log file path\n"
            "# Default Windows: %LOCALAPPDATA%\\velmora\\velmora.log\n"
            "# Default Linux:  ~/.local/share/velmora/velmora.log\n"
            "# logpath = /path/to/logfile.log\n");
}

// A line is the timestamp text, the target and the level name in brackets, a space, the message as
// given (braces are not formatted) and a newline.
TEST(LogLine, Format) {
  EXPECT_EQ(logging::format_line("[2024-01-02][03:04:05]", Level::Warn, "velmora::event_queue", "m {x}"),
            "[2024-01-02][03:04:05][velmora::event_queue][WARN] m {x}\n");
  const std::pair<Level, const char*> names[] = {
      {Level::Error, "ERROR"}, {Level::Warn, "WARN"}, {Level::Info, "INFO"},
      {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"}};
  for (auto [level, name] : names) EXPECT_EQ(logging::level_name(level), name);
}

// Counts how often a log argument is evaluated, so the test below can show the logging macros skip
// their arguments while no logger is installed.
int evaluations = 0;
std::string counted() {
  ++evaluations;
  return "x";
}

TEST(LogCalls, NothingIsFormattedWithoutALogger) {
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    EXPECT_FALSE(logging::enabled(level));
  }
  VLOG_ERROR("{}", counted());
  VLOG_TRACE("{}", counted());
  VLOG_TO(Level::Debug, logging::TARGET_EVENT_QUEUE, "{}", counted());
  EXPECT_EQ(evaluations, 0);
  logging::write(Level::Error, "velmora", "dropped");  // no logger: a no-op
}

// The folder is home/velmora on Windows and home/.local/share/velmora elsewhere. Only the folder
// is made, not the file, and a second call with the folder already there returns the same path.
TEST(DefaultLogPath, CreatedUnderTheHomeFolder) {
  velmora::testing::TempDir home;
  velmora::testing::use_as_home(home.path());
  std::string path = logging::get_default_log_path();
#ifdef _WIN32
  fs::path dir = home / "velmora";
#else
  fs::path dir = home.path() / ".local" / "share" / "velmora";
#endif
  EXPECT_EQ(fs::path(path), dir / "velmora.log");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / "velmora.log"));  // only the folder is made
  EXPECT_EQ(logging::get_default_log_path(), path);  // and an existing one is fine
}

// A plain file blocks the folder chain. The path is still returned, and exactly one warning line
// with the quoted folder and a system error text goes to standard error.
TEST(DefaultLogPath, FolderThatCannotBeCreatedIsReportedAndUsed) {
  velmora::testing::TempDir home;
  velmora::testing::use_as_home(home.path());
  // A file where the folder chain must go.
#ifdef _WIN32
  velmora::testing::write_file(home / "velmora", "in the way");
  fs::path dir = home / "velmora";
#else
  fs::create_directories(home / ".local");
  velmora::testing::write_file(home.path() / ".local" / "share", "in the way");
  fs::path dir = home.path() / ".local" / "share" / "velmora";
#endif
  ::testing::internal::CaptureStderr();
  std::string path = logging::get_default_log_path();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fs::path(path), dir / "velmora.log");
  std::string prefix = "Warning: Failed to create log directory " + fendrel::debug_quoted(velmora::testing::utf8(dir)) + ": ";
  EXPECT_TRUE(err.starts_with(prefix)) << err;
  EXPECT_GT(err.size(), prefix.size() + 1) << "system error text";
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// Without any home variable no folder is made: the result is a bare file name on Windows and
// /tmp/velmora.log elsewhere.
TEST(DefaultLogPath, WithoutAHomeFolder) {
  velmora::testing::clear_home_variables();
#ifdef _WIN32
  EXPECT_EQ(logging::get_default_log_path(), "velmora.log");
#else
  EXPECT_EQ(logging::get_default_log_path(), "/tmp/velmora.log");
#endif
}

}  // namespace
