/*
 * Checks how JSON configuration values become TLS settings, then uses those settings for real
 * HTTPS requests to a local `openssl s_server`. The first tests call prepare_verify and
 * prepare_client_cert directly. The live ones share three self-signed certificates made once per
 * suite, start a TlsServer with one of them, and pass Settings built by verified_by to net.get.
 * They need the `openssl` program on the PATH.
 */
#include "http/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async/process.h"
#include "http/http_support.h"
#include "http/request.h"
#include "support/tempdir.h"
#include "util/exceptions.h"
#include "util/paths.h"

// POSIX leaves this declaration to the program; TlsServer hands it to posix_spawnp so that the
// server inherits the test's environment.
extern char** environ;

namespace kithsail::http {
namespace {

using json = nlohmann::ordered_json;
using testing::Net;
using testing::TempDir;

// --- Preparation ---------------------------------------------------------

const std::string PIN =
    "9F:86:D0:81:88:4C:7D:65:9A:2F:EA:A0:C5:5A:D0:15:A3:BF:4F:1B:2B:0B:82:2C:"
    "D1:5D:6C:15:B0:F0:0A:08";

// The messages spell JSON booleans as False and True, and the comparison covers the whole text, so
// a change of wording must be made here too.
TEST(PrepareVerifyTest, ExplainsWrongValues) {
  struct Case {
    json verify, fingerprint;
    std::string message;
  };
  // The second row pairs a wrong verify with a well-formed pin: verify is the value reported. The
  // last two rows leave verify null so that the pin is what gets judged.
  for (const Case& c : std::vector<Case>{
           {false, nullptr, "Invalid value for verify (False), must be a path to a PEM-file."},
           {true, PIN, "Invalid value for verify (True), must be a path to a PEM-file."},
           {5, nullptr, "Invalid value for verify (5), must be a path to a PEM-file."},
           {nullptr, 5, "Invalid value for verify_fingerprint (5), must be a string."},
           {nullptr, false, "Invalid value for verify_fingerprint (False), must be a string."},
       }) {
    try {
      prepare_verify(c.verify, c.fingerprint);
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const UserError& e) {
      EXPECT_EQ(e.text(), c.message);
    }
  }
}

TEST(PrepareVerifyTest, ReadsPinsInAnySpelling) {
  auto colons = prepare_verify(nullptr, PIN);
  std::string plain = PIN;
  // Dropping the 31 colons from the 95 characters leaves 64 hex digits, the 32 bytes of a SHA-256
  // digest.
  plain.erase(std::remove(plain.begin(), plain.end(), ':'), plain.end());
  std::transform(plain.begin(), plain.end(), plain.begin(), ::tolower);
  auto lower = prepare_verify(nullptr, plain);
  ASSERT_TRUE(colons && colons->fingerprint && lower && lower->fingerprint);
  EXPECT_EQ(*colons->fingerprint, *lower->fingerprint);
  // The leading pair "9F" must land in element 0, so the bytes keep their written order.
  EXPECT_EQ((*colons->fingerprint)[0], 0x9F);
  EXPECT_FALSE(colons->ca_file);

  // A malformed pin is an invalid value, not a user error.
  for (std::string bad : {plain.substr(2), plain + "00", "zz" + plain.substr(2), std::string()}) {
    // The inputs are two digits short, two digits too long, of the right length but starting with
    // non-hex "zz", and empty. UserError is caught first, so anything of that type counts as a
    // failure; any other unexpected type leaves the loop and fails the test.
    try {
      prepare_verify(nullptr, bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const UserError&) {
      ADD_FAILURE() << "user error for " << bad;
    } catch (const InvalidValueError&) {
    }
  }
}

TEST(PrepareVerifyTest, ACaFileWinsOverAPinAndNothingMeansTheSystemStore) {
  // The second argument would be rejected if it were parsed, so a normal return shows that the pin
  // is not examined once a CA file is given.
  auto setting = prepare_verify("~/ca.pem", "not even hex");
  ASSERT_TRUE(setting);
  EXPECT_EQ(setting->ca_file, expand_path("~/ca.pem"));
  EXPECT_FALSE(setting->fingerprint);
  // Two nulls give an empty optional, unlike a setting whose fields are empty.
  EXPECT_FALSE(prepare_verify(nullptr, nullptr));
}

TEST(PrepareClientCertTest, ExpandsPaths) {
  EXPECT_EQ(prepare_client_cert(nullptr), std::nullopt);
  // A single string becomes a list of one path, and an array of two becomes certificate and key in
  // that order.
  EXPECT_EQ(prepare_client_cert("~/c.pem"), (std::vector<std::string>{expand_path("~/c.pem")}));
  // Paths are normalised as well as expanded: "a//c.pem" comes back as "a/c.pem".
  EXPECT_EQ(prepare_client_cert(json::array({"a//c.pem", "~/k.pem"})),
            (std::vector<std::string>{"a/c.pem", expand_path("~/k.pem")}));
  EXPECT_THROW(prepare_client_cert(json::array({"a", "b", "c"})), UserError);
  EXPECT_THROW(prepare_client_cert(true), UserError);
}

// --- Live TLS against openssl s_server -----------------------------------

// Runs `argv` to its end; fails the test when it does not succeed.
std::string run(const std::vector<std::string>& argv) {
  async::ProcessOptions options;
  options.capture_stdout = true;
  // Only standard output is returned, so progress text that openssl writes to standard error
  // cannot mix with a result that fingerprint parses.
  options.discard_stderr = true;
  async::ProcessResult result = async::run_process_blocking(argv, options);
  EXPECT_EQ(result.status, 0) << argv[0] << " " << argv[1];
  return result.output;
}

// A self-signed certificate and its key, for `subject_alt_names`.
struct Cert {
  // These are file paths, not PEM text; `combined` names a file holding the certificate followed
  // by its key.
  std::string cert, key, combined;
};

Cert make_cert(const TempDir& dir, const std::string& name, const std::string& alt_names) {
  Cert c{(dir / (name + ".crt")).string(), (dir / (name + ".key")).string(),
         (dir / (name + ".pem")).string()};
  // With -nodes the key is stored unencrypted, so neither the server nor the client has to ask for
  // a passphrase. The alternative names decide which hosts the certificate is valid for.
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", c.key, "-out", c.cert, "-days", "2", "-subj", "/CN=" + name, "-addext",
       "subjectAltName=" + alt_names});
  dir.write(name + ".pem", dir.read(name + ".crt") + dir.read(name + ".key"));
  return c;
}

// "AB:CD:..." of the certificate's DER.
std::string fingerprint(const Cert& c) {
  std::string out = run({"openssl", "x509", "-in", c.cert, "-noout", "-fingerprint", "-sha256"});
  // openssl prints a label, "=", then the digest, so "label=AB:CD\n" is cut first to "AB:CD\n" and
  // then, at the line end, to "AB:CD".
  out = out.substr(out.find('=') + 1);
  return out.substr(0, out.find_first_of("\r\n"));
}

// `openssl s_server -www` on a free 127.0.0.1 port, stopped with the object.
class TlsServer {
 public:
  // Returns once the server has reported its port, so a test can connect straight away. Port 0
  // lets the kernel choose a free port, which is why the number has to be read back from the
  // server's output.
  TlsServer(const TempDir& dir, const Cert& cert, std::vector<std::string> extra = {}) {
    // Servers share the suite's directory and two can run within one test, so the counter gives
    // each its own log; the port is read from there.
    std::string log = (dir / ("s_server" + std::to_string(++count_) + ".log")).string();
    std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                  cert.cert, "-key",     cert.key,  "-www"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings of `args`, so the extra options must be inserted before this
    // loop and `args` must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to the log that the wait loop below reads.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number instead of setting errno, so rc itself goes into the
    // exception.
    if (rc != 0) throw SystemError("cannot start openssl s_server", rc);
    // Bounded wait for "ACCEPT 127.0.0.1:{port}".
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::ifstream in(log);
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("ACCEPT 127.0.0.1:", 0) == 0) port_ = std::stoi(line.substr(17));
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port_ == 0) throw SystemError("openssl s_server did not start");
  }
  // Waiting after the signal reaps the child, so no zombie remains and the server has ended before
  // the test goes on.
  ~TlsServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + "/";
  }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  // Zero means that the port is not known yet; the constructor's loop runs on that condition.
  int port_ = 0;
};

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    server_cert_ = new Cert(make_cert(*dir_, "localhost", "DNS:localhost,IP:127.0.0.1"));
    other_cert_ = new Cert(make_cert(*dir_, "other", "DNS:other.example"));
    client_cert_ = new Cert(make_cert(*dir_, "client", "DNS:client.example"));
  }
  static void TearDownTestSuite() {
    delete server_cert_;
    delete other_cert_;
    delete client_cert_;
    delete dir_;
  }

  // Goes through prepare_verify instead of filling the fields by hand, so the live tests also
  // cover the step from configuration value to setting.
  static Settings verified_by(const json& verify, const json& pin = nullptr) {
    Settings s;
    s.ssl = prepare_verify(verify, pin);
    return s;
  }

  static inline TempDir* dir_;
  static inline Cert* server_cert_;
  static inline Cert* other_cert_;
  static inline Cert* client_cert_;
  Net net;
};

TEST_F(TlsTest, TrustsExactlyTheGivenCaFileAndChecksHostNames) {
  TlsServer server(*dir_, *server_cert_);
  EXPECT_EQ(net.get(server.url(), verified_by(server_cert_->cert)).status, 200);
  EXPECT_EQ(net.get(server.url("localhost"), verified_by(server_cert_->cert)).status, 200);
  // The host name fits here, so it is the unrelated CA file that makes the request fail.
  EXPECT_THROW(net.get(server.url(), verified_by(other_cert_->cert)), NetworkError);
  EXPECT_THROW(net.get(server.url()), NetworkError);  // not in the system store

  TlsServer misnamed(*dir_, *other_cert_);
  EXPECT_THROW(net.get(misnamed.url(), verified_by(other_cert_->cert)), NetworkError);
}

TEST_F(TlsTest, APinAcceptsOnlyThatCertificate) {
  TlsServer server(*dir_, *server_cert_);
  std::string pin = fingerprint(*server_cert_);
  std::string plain = pin;
  plain.erase(std::remove(plain.begin(), plain.end(), ':'), plain.end());
  std::transform(plain.begin(), plain.end(), plain.begin(), ::tolower);
  // Two spellings with two requests each make four connections to the same server.
  for (const std::string& p : {pin, plain})
    for (int i = 0; i < 2; ++i)  // again: every connection is checked anew
      EXPECT_EQ(net.get(server.url("localhost"), verified_by(nullptr, p)).status, 200) << p;

  // Neither the chain nor the host name matters then.
  TlsServer misnamed(*dir_, *other_cert_);
  EXPECT_EQ(net.get(misnamed.url(), verified_by(nullptr, fingerprint(*other_cert_))).status, 200);

  try {
    net.get(server.url(), verified_by(nullptr, fingerprint(*other_cert_)));
    FAIL() << "no exception";
  } catch (const NetworkError& e) {
    // Other failures, such as a refused connection, are NetworkErrors as well; the text shows that
    // the pin caused this one.
    EXPECT_NE(e.text().find("does not match verify_fingerprint"), std::string::npos) << e.text();
  }
}

TEST_F(TlsTest, PresentsTheClientCertificate) {
  // The capital -Verify makes the server insist on a client certificate, and -CAfile names the
  // self-signed client certificate as its own trust root.
  TlsServer server(*dir_, *server_cert_, {"-Verify", "1", "-CAfile", client_cert_->cert});
  Settings settings = verified_by(server_cert_->cert);
  // The server certificate is accepted with these settings, so the missing client certificate is
  // what fails the request.
  EXPECT_THROW(net.get(server.url(), settings), NetworkError);

  // One file with certificate and key must work just like the separate pair below.
  settings.cert = prepare_client_cert(client_cert_->combined);
  EXPECT_EQ(net.get(server.url(), settings).status, 200);
  settings.cert = prepare_client_cert(json::array({client_cert_->cert, client_cert_->key}));
  EXPECT_EQ(net.get(server.url(), settings).status, 200);
  // Together with a pin.
  Settings pinned = verified_by(nullptr, fingerprint(*server_cert_));
  pinned.cert = settings.cert;
  EXPECT_EQ(net.get(server.url(), pinned).status, 200);
}

}  // namespace
}  // namespace kithsail::http
