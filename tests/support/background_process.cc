/*
 * Runs helper programs for the tests: finds a program and a free port, starts the program in its
 * own process group, waits until it answers, and stops the whole group. The pid from
 * start_background is what ties the steps together. Its child is left unreaped until
 * wait_until_answering reports an end or stop_background finishes, which keeps the pid from being
 * reused. After Startup::ended the pid is already reaped and must not be passed to
 * stop_background.
 */
#include "support/background_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace kithsail::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Whether the child `pid` has ended; it stays a zombie (so its process
// group id stays ours) until it is reaped.
bool has_ended(pid_t pid) {
  // With WNOHANG, waitid also returns 0 when the child is still running, leaving si_pid at zero,
  // so the pid has to be compared as well. WNOWAIT leaves the child to be reaped later.
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits until `pid` has ended or `limit` has passed.
bool wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!has_ended(pid)) {
    // The end is checked before the deadline, so a child that has already ended gives true even
    // with a zero limit.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

std::uint16_t free_loopback_port(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The port stays zero, which makes bind pick a free one; getsockname then reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot find a free loopback port");
  }
  // The socket is closed so that the program under test can bind the port itself.
  close(fd);
  return ntohs(addr.sin_port);
}

std::string find_in_path(const std::string& program) {
  std::string dirs = getenv("PATH") ? getenv("PATH") : "";
  // The system directories come after PATH, so PATH wins, and programs in sbin are found even when
  // PATH omits them.
  dirs += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + program;
      // X_OK also holds for a directory that may be entered, hence the second check.
      if (access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate))
        return candidate;
    }
    start = end + 1;
  }
  return "";
}

pid_t start_background(const std::string& program, const std::vector<std::string>& args,
                       const std::string& dir, const std::string& log_path) {
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log_path);
  // Built before the fork, so the child need not allocate memory, which could hang if another
  // thread held the heap lock.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    close(log_fd);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Parent and child both set the group, so it exists whichever runs first and the parent can
    // signal it at once.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A blocked signal mask and an ignored SIGPIPE would survive exec, so both are reset.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // The copies made by dup2 lack the close-on-exec flag, so output still reaches the log after
    // exec while log_fd itself is closed.
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    dprintf(2, "cannot execute %s\n", program.c_str());
    // _exit skips the exit handlers and stdio buffers copied from the parent. A caller sees 127
    // for a failed exec and 126 for a failed chdir.
    _exit(127);
  }
  setpgid(pid, pid);
  close(log_fd);
  return pid;
}

Startup wait_until_answering(pid_t pid, const std::function<bool()>& answers,
                             std::chrono::milliseconds limit, std::chrono::milliseconds pause,
                             int& status) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // The end is checked first, so an answer from some other process is not credited to a child
    // already seen to have ended.
    if (has_ended(pid)) {
      waitpid(pid, &status, 0);
      return Startup::ended;
    }
    if (answers()) return Startup::answering;
    std::this_thread::sleep_for(pause);
  }
  // The child is still running here and status is untouched; stopping it is left to the caller.
  return Startup::silent;
}

void stop_background(pid_t pid, std::chrono::milliseconds limit) {
  if (pid < 0) return;
  // A negative pid addresses the whole process group, so children of the program are reached too.
  kill(-pid, SIGTERM);
  if (!wait_for_end(pid, limit)) kill(-pid, SIGKILL);
  // The leader has ended but is not reaped yet, so the group id is still
  // ours: whatever of the group is left is killed before the leader is reaped.
  wait_for_end(pid, limit);
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Expects a wait status as filled in by waitpid: a failed exec reads "status 127", an end by
// SIGTERM "signal 15".
std::string describe_status(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace kithsail::testing
