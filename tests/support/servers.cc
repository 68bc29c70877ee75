/*
 * Runs Radicale, Xandikos and Apache httpd as child processes on loopback ports, and calls curl
 * for requests to such servers. A subclass constructor calls start(), which picks a port, asks the
 * subclass's command() for the arguments that fit it, and launches the program until a probe is
 * answered. The log in the server's directory serves the error messages, the detection of a taken
 * port and the request counts. Apache checks the credentials and forwards to a Radicale of its
 * own, which therefore starts first and stops last.
 */
#include "support/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "async/process.h"
#include "support/background_process.h"

namespace kithsail::testing {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a server may take to answer after it was started; Python servers
// on a busy machine need a few seconds.
constexpr auto kStartLimit = std::chrono::seconds(60);
// How long a server may take to end after SIGTERM before it is killed.
constexpr auto kStopLimit = std::chrono::seconds(10);
// The User-Agent of the start-up probes, which request counts leave out.
constexpr std::string_view kProbeAgent = "kithsail-server-probe";
// How many ports are tried when the chosen one is taken before the server binds it.
constexpr int kPortAttempts = 3;

// A file that cannot be opened gives an empty text, so a log can be asked for before the server
// has created it.
std::string read_file(const stdfs::path& path) {
  std::string text;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
  }
  return text;
}

// Replaces any earlier text, as happens when command() runs again for another port or a restart.
// The permissions are set explicitly so that the umask does not decide them.
void write_file(const stdfs::path& path, const std::string& text,
                stdfs::perms perms = stdfs::perms::owner_read | stdfs::perms::owner_write) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  stdfs::permissions(path, perms);
}

// A server writes a request's log line after answering it, so a count read
// right after the answer can lag: read until two readings 100 ms apart agree
// (at most 3 s).
int settled_count(const std::function<int()>& count) {
  // Readings of 4, 5 and 5 return 5 after two pauses. If no two neighbouring readings agree, the
  // last one is returned.
  int last = count();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int now = count();
    if (now == last) return now;
    last = now;
  }
  return last;
}

// Counts occurrences that do not overlap, so a line that holds the part twice counts twice. The
// part must not be empty: the search would then find the same position forever.
size_t count_lines_with(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos;
       pos = text.find(part, pos + part.size()))
    ++n;
  return n;
}

// The lambda takes an unsigned char because tolower is undefined for negative values other than
// EOF, which a plain char above 127 may become.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr))
    throw std::runtime_error("MD5 is not available");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xa7 becomes "a7". The 16 bytes of an MD5 digest
  // make 32 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace

// --- ServerProcess -----------------------------------------------------------

ServerProcess::ServerProcess(std::string name, std::string package, std::string program, bool tls)
    : name_(std::move(name)), tls_(tls) {
  program_ = find_in_path(program);
  if (program_.empty())
    throw std::runtime_error(name_ + " is needed by this test but the program '" + program +
                             "' was not found: install the Debian package '" + package +
                             "' (scripts/setup.sh installs it)");
}

ServerProcess::~ServerProcess() { stop(); }

std::string ServerProcess::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::string ServerProcess::log() const { return read_file(dir_ / "server.log"); }

// The port is free only at the moment it is looked up, and another process may take it before the
// server binds it. launch() returns false for that case alone, and the next attempt draws a new
// port. command() has to run again each time, since its arguments or configuration file carry the
// port number.
void ServerProcess::start() {
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    port_ = free_loopback_port();
    if (launch(command())) return;
  }
  throw std::runtime_error(name_ + " could not bind a free port in " +
                           std::to_string(kPortAttempts) + " attempts; its log:\n" + log());
}

// Returns true once the server answers and false when its log shows that the port was taken. Any
// other early end, or silence for the whole of kStartLimit, throws with the log in the message, as
// another port would not help.
bool ServerProcess::launch(const std::vector<std::string>& args) {
  pid_ = start_background(program_, args, dir_.path().string(), (dir_ / "server.log").string());
  int status = 0;
  switch (wait_until_answering(pid_, [this] { return answers(); }, kStartLimit,
                               std::chrono::milliseconds(100), status)) {
    case Startup::answering:
      return true;
    case Startup::ended: {
      // The process is gone, so its pid is given up before the throw below; a later stop() must
      // not signal it.
      pid_ = -1;
      std::string text = log();
      std::string l = lower(text);
      // Programs word this failure differently: some print the system's message, and Python adds
      // its number, 98 being EADDRINUSE on Linux. The search runs on lowercase text so that
      // capitals do not matter.
      if (l.find("address already in use") != std::string::npos ||
          l.find("errno 98") != std::string::npos)
        return false;
      throw std::runtime_error(name_ + " ended with " + describe_status(status) +
                               " before it answered on port " + std::to_string(port_) +
                               "; its log:\n" + text);
    }
    case Startup::silent:
      break;
  }
  // Stopped before the message is built, so that the quoted log also holds what the server wrote
  // while ending.
  stop();
  throw std::runtime_error(name_ + " did not answer on port " + std::to_string(port_) + " within " +
                           std::to_string(std::chrono::seconds(kStartLimit).count()) +
                           " s; its log:\n" + log());
}

// Connects to the port; a plain HTTP server must also answer a request
// (a TLS server may keep silent on one, so there the connection suffices).
bool ServerProcess::answers() const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    static const std::string probe =
        "OPTIONS / HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: " + std::string(kProbeAgent) +
        "\r\n\r\n";
    if (tls_) {
      ok = true;
    } else if (send(fd, probe.data(), probe.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(probe.size())) {
      // One byte of any answer is enough, an error status included. The limit of 2000 ms keeps a
      // server that accepts the connection but says nothing from blocking the polling in launch().
      pollfd p{fd, POLLIN, 0};
      char c;
      ok = poll(&p, 1, 2000) == 1 && recv(fd, &c, 1, 0) == 1;
    }
  }
  close(fd);
  return ok;
}

// Keeps port_, unlike start(), so URLs handed out earlier stay valid. Because the port may not
// change, a port that was taken in the meantime is an error here and not a reason to retry. Does
// nothing unless the server was stopped.
void ServerProcess::restart() {
  if (pid_ >= 0) return;
  if (!launch(command()))
    throw std::runtime_error(name_ + " could not bind its port again; its log:\n" + log());
}

void ServerProcess::stop() {
  stop_background(pid_, kStopLimit);
  // restart() takes -1 as the sign that it may launch the server again.
  pid_ = -1;
}

// --- Radicale ------------------------------------------------------------------

Radicale::Radicale(Options options)
    : ServerProcess("Radicale", "radicale", "radicale"), options_(std::move(options)) {
  // Called here and not in the base constructor, because command() needs options_, and a virtual
  // call made during the base's construction would not reach this class.
  start();
}

std::vector<std::string> Radicale::command() {
  std::string auth;
  switch (options_.auth) {
    case Auth::none:
      auth = "type = none\n";
      break;
    case Auth::htpasswd: {
      std::string users;
      // An account "ann" with the password "pw" becomes the line "ann:pw", in plain text to match
      // the htpasswd_encryption setting below. A name must not contain a colon, which would end it
      // early. The setting delay = 0 turns off Radicale's pause after a failed login, which would
      // slow tests of wrong passwords.
      for (const auto& u : options_.users) users += u.name + ":" + u.password + "\n";
      write_file(dir() / "users", users);
      auth = "type = htpasswd\nhtpasswd_filename = " + (dir() / "users").string() +
             "\nhtpasswd_encryption = plain\ndelay = 0\n";
      break;
    }
    case Auth::remote_user_header:
      // Radicale then takes the user's name from the X-Remote-User header and checks no password,
      // so whatever stands in front of it has to do that.
      auth = "type = http_x_remote_user\n";
      break;
  }
  // Info-level logging writes one line per request, which request_count reads.
  write_file(dir() / "config",
             "[server]\nhosts = 127.0.0.1:" + std::to_string(port()) +
                 "\nmax_connections = 32\n\n"
                 "[auth]\n" +
                 auth + "\n[storage]\nfilesystem_folder = " + (dir() / "collections").string() +
                 "\n\n"
                 "[web]\ntype = none\n\n"
                 "[logging]\nlevel = info\nmask_passwords = True\n");
  return {"--config", (dir() / "config").string()};
}

int Radicale::request_count() const {
  // With 5 request lines of which 2 came from start-up probes, the count is 3. The subtraction
  // relies on the log line of a probe holding its User-Agent exactly once.
  return settled_count([this] {
    std::string text = log();
    return static_cast<int>(count_lines_with(text, " request for '") -
                            count_lines_with(text, kProbeAgent));
  });
}

// --- Xandikos ------------------------------------------------------------------

Xandikos::Xandikos() : ServerProcess("Xandikos", "xandikos", "xandikos") { start(); }

// Everything is passed as arguments, with no configuration file. --defaults makes Xandikos create
// an initial calendar and address book, which a new data directory lacks.
std::vector<std::string> Xandikos::command() {
  return {"--defaults", "-d", (dir() / "data").string(), "-l",
          "127.0.0.1",  "-p", std::to_string(port())};
}

int Xandikos::request_count() const {
  // One access-log line per answered request.
  return settled_count([this] {
    std::string text = log();
    return static_cast<int>(count_lines_with(text, "aiohttp.access") -
                            count_lines_with(text, kProbeAgent));
  });
}

// --- ApacheDigestProxy ---------------------------------------------------------

ApacheDigestProxy::ApacheDigestProxy(Options options)
    : ServerProcess("Apache httpd", "apache2", "apache2", options.tls),
      options_(std::move(options)) {
  // The backend must exist before start() below, because command() writes its URL into the proxy
  // rules. It gets no accounts, as it takes the user's name from the header that Apache sets.
  backend_ = std::make_unique<Radicale>(Radicale::Options{Radicale::Auth::remote_user_header, {}});
  // Apache's workers run as an unprivileged user when it is started as
  // root; they must reach the account file and the mutex directory.
  if (geteuid() == 0)
    stdfs::permissions(dir().path(),
                    stdfs::perms::owner_all | stdfs::perms::group_exec | stdfs::perms::others_exec);
  // The account file and the certificate do not depend on the port, so they are made once here and
  // not in command(). A retry or a restart reuses them, and the fingerprint stays valid.
  write_digest_file();
  if (options_.tls) make_certificate();
  start();
}

// Stops Apache while its backend is still running. Members are destroyed before the base class, so
// leaving this to the base destructor would end Radicale first.
ApacheDigestProxy::~ApacheDigestProxy() { stop(); }

std::string ApacheDigestProxy::certificate_file() const { return (dir() / "cert.pem").string(); }

void ApacheDigestProxy::write_digest_file() const {
  // htdigest format: user:realm:MD5(user:realm:password).
  std::string text;
  for (const auto& u : options_.users) {
    // For the user "ann" with the password "pw" in a realm "r", the line is "ann:r:" followed by
    // the MD5 of "ann:r:pw". The realm is part of the hash, so it has to equal the AuthName in
    // command(), or no password would match.
    std::string prefix = u.name + ":" + std::string(realm);
    text += prefix + ":" + md5_hex(prefix + ":" + u.password) + "\n";
  }
  // The owner-only default would keep out Apache's workers when they run under another account.
  write_file(dir() / "htdigest", text,
             stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                 stdfs::perms::others_read);
}

void ApacheDigestProxy::make_certificate() {
  std::string openssl = find_in_path("openssl");
  if (openssl.empty())
    throw std::runtime_error(
        "the program 'openssl' was not found: install the Debian package 'openssl' "
        "(scripts/setup.sh installs it)");
  std::string cert = certificate_file(), key = (dir() / "key.pem").string();
  async::ProcessOptions quiet;
  quiet.capture_stdout = true;
  quiet.discard_stderr = true;
  // -nodes leaves the key without a passphrase, so Apache starts without asking for one. The
  // address stands in subjectAltName because clients check an IP address there, and CA:TRUE lets
  // the same file serve as the CA file that a client verifies against.
  async::ProcessResult made = async::run_process_blocking({openssl,
                                                           "req",
                                                           "-x509",
                                                           "-newkey",
                                                           "ec",
                                                           "-pkeyopt",
                                                           "ec_paramgen_curve:prime256v1",
                                                           "-nodes",
                                                           "-keyout",
                                                           key,
                                                           "-out",
                                                           cert,
                                                           "-days",
                                                           "2",
                                                           "-subj",
                                                           "/CN=127.0.0.1",
                                                           "-addext",
                                                           "subjectAltName=IP:127.0.0.1",
                                                           "-addext",
                                                           "basicConstraints=critical,CA:TRUE"},
                                                          quiet);
  if (made.status != 0)
    throw std::runtime_error("openssl req could not make a self-signed certificate");
  async::ProcessResult fp = async::run_process_blocking(
      {openssl, "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"}, quiet);
  // openssl prints a label, an equals sign and the fingerprint. From "sha256 Fingerprint=AB:CD"
  // and a newline, the part after the sign is kept and the newline trimmed, which leaves "AB:CD".
  size_t eq = fp.output.find('=');
  if (fp.status != 0 || eq == std::string::npos)
    throw std::runtime_error("openssl x509 could not read the certificate's fingerprint");
  fingerprint_ = fp.output.substr(eq + 1);
  while (!fingerprint_.empty() && std::isspace(static_cast<unsigned char>(fingerprint_.back())))
    fingerprint_.pop_back();
}

std::vector<std::string> ApacheDigestProxy::command() {
  const std::string d = dir().str();
  const std::string modules = "/usr/lib/apache2/modules/";
  const std::string backend = backend_->url("/");
  std::string conf;
  // The runtime files, mutexes and logs all lie in this server's own directory, so it does not
  // touch those of an Apache installed on the system; only the modules come from there.
  conf += "ServerRoot \"" + d + "\"\nServerName 127.0.0.1\nDefaultRuntimeDir \"" + d + "\"\n";
  // Apache assumes https only for port 443, so on any other port the protocol has to be named.
  conf += "Listen 127.0.0.1:" + std::to_string(port()) + (options_.tls ? " https\n" : "\n");
  // The entry "headers", for example, gives "LoadModule headers_module
  // /usr/lib/apache2/modules/mod_headers.so".
  for (std::string m : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user",
                        "auth_digest", "headers", "proxy", "proxy_http"})
    conf += "LoadModule " + m + "_module " + modules + "mod_" + m + ".so\n";
  if (options_.tls) conf += "LoadModule ssl_module " + modules + "mod_ssl.so\n";
  // Only a server started as root can switch its workers to another account, so the directives are
  // left out otherwise. Where www-data does not exist, nobody and nogroup take its place.
  if (geteuid() == 0) {
    bool www = getpwnam("www-data") != nullptr;
    conf += std::string("User ") + (www ? "www-data" : "nobody") + "\nGroup " +
            (www ? "www-data" : "nogroup") + "\n";
  }
  conf += "PidFile \"" + d + "/httpd.pid\"\nMutex file:" + d + " default\n";
  // Errors go to server.log because launch() searches that file for a taken port and log() returns
  // it. The access lines go to a separate file.
  conf += "ErrorLog \"" + d + "/server.log\"\nLogLevel warn\n";
  conf += "LogFormat \"%h \\\"%r\\\" %>s\" short\nCustomLog \"" + d + "/access.log\" short\n";
  // ServerLimit times ThreadsPerChild, 2 x 32, gives the 64 of MaxRequestWorkers; raising that
  // limit means raising one of the other two as well.
  conf +=
      "StartServers 1\nServerLimit 2\nThreadsPerChild 32\nMaxRequestWorkers 64\n"
      "MinSpareThreads 8\nMaxSpareThreads 64\n";
  if (options_.tls)
    conf += "SSLEngine on\nSSLCertificateFile \"" + certificate_file() +
            "\"\nSSLCertificateKeyFile \"" + d + "/key.pem\"\n";
  // Every request needs Digest credentials; Radicale learns the user from
  // the header that Apache sets (replacing any the client sent).
  conf +=
      "<Location />\n  AuthType Digest\n  AuthName \"" + std::string(realm) +
      "\"\n  AuthDigestProvider file\n  AuthUserFile \"" + d +
      "/htdigest\"\n  Require valid-user\n  RequestHeader set X-Remote-User expr=%{REMOTE_USER}\n"
      "</Location>\n";
  // With the client's Host header passed on, Radicale sees the proxy's address instead of its own.
  // ProxyPassReverse rewrites redirects that still name the backend. Both sides of the mapping end
  // in a slash, so "/a/b" reaches the backend as "/a/b".
  conf += "ProxyPreserveHost On\nProxyPass / " + backend + "\nProxyPassReverse / " + backend + "\n";
  write_file(dir() / "httpd.conf", conf);
  // -DFOREGROUND keeps Apache from detaching, so pid_ stays the process that stop() has to end.
  return {"-f", d + "/httpd.conf", "-DFOREGROUND"};
}

// --- curl ----------------------------------------------------------------------

CurlResult curl(const std::vector<std::string>& args) {
  std::string program = find_in_path("curl");
  if (program.empty())
    throw std::runtime_error(
        "the program 'curl' was not found: install the Debian package 'curl' (scripts/setup.sh "
        "installs it)");
  // No "Expect: 100-continue": servers that do not answer it would hold
  // every larger body back for a second.
  std::vector<std::string> argv = {program, "-s",      "--max-time", "30",
                                   "-H",    "Expect:", "-w",         "\n%{http_code}"};
  // The caller's arguments come last. They must not include another -w, since curl uses the last
  // one given and the status could no longer be split off below.
  argv.insert(argv.end(), args.begin(), args.end());
  async::ProcessOptions options;
  options.capture_stdout = true;
  options.discard_stderr = true;
  async::ProcessResult r = async::run_process_blocking(argv, options);
  CurlResult out;
  // The -w text puts a newline and the status after the body, so the last newline is the border
  // even when the body has several lines: "a", "b" and "207" on three lines give the two-line body
  // and the status 207. When no answer came, curl writes 000, which becomes status 0.
  size_t nl = r.output.rfind('\n');
  if (nl == std::string::npos) return out;
  out.body = r.output.substr(0, nl);
  out.status = std::atoi(r.output.c_str() + nl + 1);
  return out;
}

}  // namespace kithsail::testing
