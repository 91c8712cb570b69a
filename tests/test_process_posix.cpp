// Running the built program as a child process, on POSIX systems.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "test_support.h"

namespace stirreel::testing {

process_result run_process(const std::string& program, const std::vector<std::string>& arguments,
                           const fs::path& working_dir, const output_watcher& watch,
                           std::uintmax_t file_size_limit) {
  process_setting setting;
  setting.file_size_limit = file_size_limit;
  return run_process(program, arguments, working_dir, watch, setting);
}

process_result run_process(const std::string& program, const std::vector<std::string>& arguments,
                           const fs::path& working_dir, const output_watcher& watch,
                           const process_setting& setting) {
  const std::uintmax_t file_size_limit = setting.file_size_limit;
  // The environment is made before the fork: the child only calls what is
  // safe after a fork in a process with threads.
  std::vector<std::string> environment_text = setting.environment;
  // An inherited entry gives way to an added one of the same name. The name is compared with its
  // equals sign, so an added HOME=/x replaces HOME=/root but leaves HOMEPAGE=y alone.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('=') + 1);
    const bool replaced =
        std::any_of(setting.environment.begin(), setting.environment.end(),
                    [&](const std::string& added) { return added.starts_with(name); });
    if (!replaced) environment_text.emplace_back(text);
  }
  // These pointers lead into environment_text, which must not grow or go away before the child's
  // execve.
  std::vector<char*> environment;
  for (std::string& entry : environment_text) environment.push_back(entry.data());
  environment.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC closes these four descriptors at execve, while the copies made by dup2 lack the flag
  // and stay open as the program's output and error.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // The child reports its own failures by exit status: 126 for the folder, 124 for the user or
    // thread limit, 125 for the file size limit, 127 when execve returns. A relative program path
    // is resolved after this change of folder.
    if (::chdir(working_dir.c_str()) != 0) ::_exit(126);
    if (setting.thread_limit != 0) {
      constexpr uid_t nobody = 65534;
      const rlimit limit{setting.thread_limit, setting.thread_limit};
      // The user is changed after the groups, because setuid gives up the privilege that setgroups
      // and setgid need.
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0 ||
          ::setrlimit(RLIMIT_NPROC, &limit) != 0) {
        ::_exit(124);
      }
    }
    if (file_size_limit != 0) {
      // SIGXFSZ at its default, which ends a process that does not see to it
      // itself, as a shell's ulimit leaves it.
      ::signal(SIGXFSZ, SIG_DFL);
      const rlimit limit{file_size_limit, file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
    }
    ::execve(program.c_str(), argv.data(), environment.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  process_result result;
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_count = 2;
  // Both pipes are read until they end, and only then is the child waited for. Waiting first could
  // hang, with the child blocked on a full pipe.
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A hang-up sets revents too, so the read below then returns 0 and closes that side.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::array<char, 4096> buffer{};
      const ssize_t count = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (count > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(count));
        // The child has not been waited for yet, so its process id still belongs to it and the
        // watcher can send it signals.
        if (i == 0 && watch) watch(child, result.out);
      } else {
        ::close(fds[i].fd);
        // poll skips a negative descriptor, so the slot can stay and its index keeps matching its
        // sink.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only one of the two holds: a child ended by a signal keeps exit_status at -1.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace stirreel::testing
