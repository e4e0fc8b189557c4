// drovane "INSTALLFOLDER=<install_path>" | UNINSTALL
// Registers the library in the MVCI PDU API root description file at
// installation and removes its entry at uninstallation.
#include <cstdio>
#include <exception>
#include <string>

#include "command_line.h"
#include "exit_status.h"
#include "root_file.h"
#include "setup_log.h"
#include "utf8.h"

namespace drovane {
namespace {

void print_usage() {
  std::fputs("Usage: drovane \"INSTALLFOLDER=<install_path>\" | UNINSTALL\n", stderr);
}

int run(int argc, char** argv) {
  // argc can be 0, so the program name is checked only where it exists, and before the argument
  // count, so a name that is not UTF-8 is reported first.
  if (argc >= 1 && !velmora::is_valid_utf8(argv[0])) {
    std::fputs("drovane: the program name is not valid UTF-8\n", stderr);
    return exit_status::argument_not_utf8;
  }
  if (argc < 2) {
    print_usage();
    return exit_status::missing_argument;
  }
  if (!velmora::is_valid_utf8(argv[1])) {
    std::fputs("drovane: the first argument is not valid UTF-8\n", stderr);
    return exit_status::argument_not_utf8;
  }
  const std::optional<Arguments> arguments = parse_first_argument(argv[1]);
  if (!arguments) {
    print_usage();
    return exit_status::invalid_argument;
  }

  // The version comes from the name of the folder the program sits in and feeds both the entry's
  // short name and its paths.
  const std::string version = version_from_folder(program_folder_name());

  std::string log_path;
  std::string error;
  // A run that cannot log stops here, before the root file is touched.
  if (!setup_logging(log_path, error)) {
    std::fprintf(stderr, "drovane: cannot open log file %s: %s\n", log_path.c_str(), error.c_str());
    return exit_status::log_file_not_opened;
  }

  if (arguments->mode == Mode::uninstall) {
    log_info("Drovane started for uninstall");
  } else {
    log_info("Drovane started. Install folder: " + arguments->install_folder);
  }

  // PDU_API_ROOT_FILE overrides where the root file is; config_dir starts empty and is set only
  // for an install below.
  RootFileRequest request{arguments->mode, environment("PDU_API_ROOT_FILE").value_or("/etc/pdu_api_root.xml"),
                          short_name_from_version(version), arguments->install_folder, version,
                          std::nullopt};
  if (arguments->mode == Mode::install) request.config_dir = environment("PDU_API_CONFIG_DIR");
  return update_root_file(request);
}

}  // namespace
}  // namespace drovane

int main(int argc, char** argv) {
  // Any exception that escapes run is reported on stderr and ends the run with internal_failure
  // instead of terminating it.
  try {
    return drovane::run(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "drovane: %s\n", failure.what());
  } catch (...) {
    std::fputs("drovane: unexpected failure\n", stderr);
  }
  return drovane::exit_status::internal_failure;
}
