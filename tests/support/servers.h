// Real CalDAV/CardDAV servers for tests and benchmarks: Radicale, Xandikos,
// and Apache httpd with Digest authentication as a proxy in front of Radicale.
// Each one runs as a child process on a free 127.0.0.1 port with its own
// configuration, data and log in a fresh temporary directory, and lives as
// long as its object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/tempdir.h"

namespace kithsail::testing {

// One server process. Construction (by a subclass) returns only once the
// server answers HTTP on its port; a server that cannot be found, does not
// start or does not answer within a bounded time makes construction throw
// std::runtime_error naming the Debian package or quoting the server's log.
// Destruction stops the server: SIGTERM to its process group, then SIGKILL
// when it has not ended after a bounded wait.
class ServerProcess {
 public:
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  virtual ~ServerProcess();

  // Where the server keeps its configuration, data and log.
  const TempDir& dir() const { return dir_; }
  std::uint16_t port() const { return port_; }
  // "{scheme}://127.0.0.1:{port}{path}"
  std::string url(std::string_view path = "/") const;
  // Everything the server wrote to its standard output and error so far.
  std::string log() const;
  // Stops the server now; later calls do nothing.
  void stop();
  // Starts the stopped server again on the same port with the same data;
  // returns once it answers. std::runtime_error when it does not come back
  // (the port taken in the meantime, for one).
  void restart();

 protected:
  // `name` is used in messages; `package` is the Debian package that
  // provides `program` (searched in PATH, then /usr/sbin and /sbin).
  ServerProcess(std::string name, std::string package, std::string program, bool tls = false);

  // Picks a port, asks `command` for the arguments after the program's name
  // (writing whatever configuration the server needs for port()) and starts
  // the server, trying again on another port when the chosen one was taken
  // in the meantime. To be called at the end of the subclass constructor.
  void start();
  virtual std::vector<std::string> command() = 0;

  // The program's full path.
  const std::string& program() const { return program_; }

 private:
  // Starts the process once; returns false when it ended before answering
  // because its port was in use, throws for every other failure.
  bool launch(const std::vector<std::string>& args);
  bool answers() const;

  std::string name_;
  std::string program_;
  bool tls_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A user with a password, as the servers' account files know them.
struct ServerUser {
  std::string name = "user";
  std::string password = "pw";
};

// Radicale with its filesystem storage. Its collections live under
// /{user}/, which is at once the user's principal and both home sets; with
// the owner-only rights a user sees and creates collections only there.
class Radicale : public ServerProcess {
 public:
  enum class Auth {
    // Any user name with any password logs in (sent with Basic auth);
    // requests without credentials are refused.
    none,
    // Only `users`, from a plain-text htpasswd file, with Basic auth.
    htpasswd,
    // The user named by the "X-Remote-User" header, for a front proxy that
    // has authenticated the request already.
    remote_user_header,
  };
  struct Options {
    Auth auth = Auth::none;
    std::vector<ServerUser> users = {ServerUser{}};
  };

  Radicale() : Radicale(Options{}) {}
  explicit Radicale(Options options);

  // "/{user}/": principal and home set of `user`.
  static std::string user_path(const std::string& user = "user") { return "/" + user + "/"; }
  std::string user_url(const std::string& user = "user") const { return url(user_path(user)); }
  // The number of requests the server has received so far (from its log).
  int request_count() const;

 protected:
  std::vector<std::string> command() override;

 private:
  Options options_;
};

// Xandikos started with --defaults: no authentication, the principal /user/
// with the calendar home /user/calendars/ holding "calendar" and the address
// book home /user/contacts/ holding "addressbook".
class Xandikos : public ServerProcess {
 public:
  Xandikos();

  static constexpr std::string_view principal_path = "/user/";
  static constexpr std::string_view calendar_home_path = "/user/calendars/";
  static constexpr std::string_view addressbook_home_path = "/user/contacts/";
  std::string principal_url() const { return url(principal_path); }
  // The number of requests the server has received so far (from its log).
  int request_count() const;

 protected:
  std::vector<std::string> command() override;
};

// Apache httpd as a reverse proxy in front of its own Radicale: every request
// must carry HTTP Digest credentials (realm "kithsail") of one of `users`;
// Apache passes it on with the user in "X-Remote-User". With `tls` it serves
// HTTPS with a self-signed certificate for 127.0.0.1 made at start.
class ApacheDigestProxy : public ServerProcess {
 public:
  struct Options {
    std::vector<ServerUser> users = {ServerUser{}};
    bool tls = false;
  };

  ApacheDigestProxy() : ApacheDigestProxy(Options{}) {}
  explicit ApacheDigestProxy(Options options);
  ~ApacheDigestProxy() override;

  static constexpr std::string_view realm = "kithsail";
  std::string user_url(const std::string& user = "user") const {
    return url(Radicale::user_path(user));
  }
  // The Radicale behind the proxy.
  const Radicale& backend() const { return *backend_; }
  // With tls: the PEM file of the server certificate (which is its own CA),
  // and the SHA-256 fingerprint of its DER form as colon-separated pairs of
  // upper-case hexadecimal digits.
  std::string certificate_file() const;
  const std::string& certificate_fingerprint() const { return fingerprint_; }

 protected:
  std::vector<std::string> command() override;

 private:
  void write_digest_file() const;
  void make_certificate();

  Options options_;
  std::unique_ptr<Radicale> backend_;
  std::string fingerprint_;
};

// One request through the `curl` command (never through kithsail's own
// HTTP code, so tests can look at a server independently).
struct CurlResult {
  int status = 0;  // the final HTTP status; 0 when no answer came
  std::string body;
};
// Runs `curl -s --max-time 30 -H Expect: {args}` and collects the body and the status;
// `args` hold the method, headers, credentials and the URL.
CurlResult curl(const std::vector<std::string>& args);

}  // namespace kithsail::testing
