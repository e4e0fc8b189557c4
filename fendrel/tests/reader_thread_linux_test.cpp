// Linux only: the reader thread as the system sees it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sim_support.h"

using fendrel_test::SimTest;

namespace {
class ReaderThread : public SimTest {};
}  // namespace

// The reader thread carries its name, and its nice value follows from
// priority 80 where the process may raise priorities.
TEST_F(ReaderThread, IsNamedAndRaisesItsPriority) {
  auto channel = fendrel::CanChannel::open(0, true, true, false, false, false, 1);
  ASSERT_TRUE(channel.ok());
  auto receiver = channel->bus_on();
  ASSERT_TRUE(receiver.ok());
  int found = 0;
  int nice_value = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "fendrel_read_th") continue;
    ++found;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Field 19 is the nice value; fields after the ")" of the name are plain.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) nice_value = std::stoi(field);
    }
  }
  ASSERT_EQ(found, 1);
  if (geteuid() == 0) {
    EXPECT_EQ(nice_value, -13);
  }
}
