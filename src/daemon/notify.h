// Readiness announcements of a long-running process to its supervisor: the
// systemd notification protocol (one datagram to the Unix socket named by
// NOTIFY_SOCKET, abstract addresses included) and a descriptor that is
// written "READY=1\n" and closed (s6, dinit).
#pragma once

#include <optional>
#include <string>

namespace kithsail::daemon {

// Sends `state` ("READY=1", "RELOADING=1", "STOPPING=1", "STATUS=...") as
// one datagram to the socket NOTIFY_SOCKET names: a path, or an abstract
// address when it begins with "@". Returns false, doing nothing, when the
// variable is unset or empty; SystemError when the address is unusable or
// the datagram cannot be sent.
bool notify_systemd(const std::string& state);

// Writes "READY=1\n" to descriptor `fd` and closes it. SystemError when the
// write fails (the descriptor is closed all the same).
void notify_ready_fd(int fd);

}  // namespace kithsail::daemon
