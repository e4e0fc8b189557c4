/*
 * Spawns the program through a PATH lookup with this process's environment. It then polls waitpid
 * without blocking every 10 ms until the child ends or the bound passes. On timeout the child is
 * killed and reaped, and nullopt is returned.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "child_process.h"

extern char** environ;

namespace velmora::testing {

std::optional<int> run_child(const std::string& program, const std::vector<std::string>& arguments,
                             std::chrono::seconds bound) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The argv pointers point into words, which stays alive until the spawn has copied them.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A spawn failure returns -1, which callers see as an exit status rather than nullopt.
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Waiting after SIGKILL reaps the child so no zombie is left.
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal reports 128 plus the signal number, as shells do; for example,
  // SIGKILL gives 137.
  return 128 + WTERMSIG(status);
}

}  // namespace velmora::testing
