// A program a test runs in the background (a server, a DNS server): in a
// process group of its own, so that stopping it reaches its children too,
// with standard input from the null device and its output appended to a log
// file, and ended with the test process should that die first.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kithsail::testing {

// A port that was free on 127.0.0.1 a moment ago, for sockets of `type`
// (SOCK_STREAM or SOCK_DGRAM).
std::uint16_t free_loopback_port(int type = SOCK_STREAM);

// The full path of `program`, searched in PATH and then in the system
// directories that PATH of an ordinary user may lack; empty when absent.
std::string find_in_path(const std::string& program);

// Starts `program` (a full path) with `args` in the directory `dir`, its
// output going to `log_path`. Throws std::runtime_error when it cannot.
pid_t start_background(const std::string& program, const std::vector<std::string>& args,
                       const std::string& dir, const std::string& log_path);

// How waiting for a background program to answer ended.
enum class Startup { answering, ended, silent };

// Polls `answers` every `pause` until it says yes (answering), the program
// ends (ended: it is reaped and its wait status stored in `status`), or
// `limit` passes (silent: it still runs).
Startup wait_until_answering(pid_t pid, const std::function<bool()>& answers,
                             std::chrono::milliseconds limit, std::chrono::milliseconds pause,
                             int& status);

// Ends the process group led by `pid`: SIGTERM, SIGKILL for what is left
// after `limit`, and reaps the leader.
void stop_background(pid_t pid, std::chrono::milliseconds limit);

// "status N" or "signal N" for a reaped wait status.
std::string describe_status(int status);

}  // namespace kithsail::testing
