// Runs a small probe executable with exactly the given environment and
// returns what it wrote on one of its descriptors: the tests of what a
// process sees at start-up (settings, logger options) run one each.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

// What `path`, run with `env` (NAME=VALUE pairs) and no arguments, writes on
// descriptor `fd` (1 or 2) before it exits; "(probe failed)" is appended
// when it does not exit with status 0.
inline std::string runProbe(const std::string& path, const std::vector<std::string>& env, int fd) {
  std::vector<char*> envp;
  for (const std::string& pair : env) envp.push_back(const_cast<char*>(pair.c_str()));
  envp.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], fd);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string exe = path;
  char* argv[] = {exe.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "(probe failed)";
  } else {
    out = "spawn failed";
  }
  close(fds[0]);
  return out;
}

}  // namespace testsupport
