/*
 * Turns a storage's TLS values into checked settings, then puts them on a curl transfer. The
 * prepare functions reject badly formed values with an error before any connection exists;
 * apply_tls relies on their results. For a pin, apply_tls hands curl the caller's PinCheck, which
 * travels through install_pin to verify_pin during the handshake. A rejected certificate is
 * recorded there, so that the caller can explain the failed transfer afterwards.
 */
#include "http/tls.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>

#include "util/exceptions.h"
#include "util/digest.h"
#include "util/paths.h"

namespace kithsail::http {
namespace {

// A configuration value as the user wrote it, booleans in the program's
// own spelling.
std::string shown(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  // Returned directly because dump() would put JSON quotes around the string.
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::array<unsigned char, 32> parse_fingerprint(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != ':') hex += c;
  // Colons are already gone, so "AB:CD" counts as 4 digits. The loop below relies on exactly 64.
  if (hex.size() != 64)
    throw InvalidValueError(fmt::format(
        "Invalid fingerprint {}: a SHA-256 fingerprint has 64 hexadecimal digits, not {}.",
        kithsail::quoted(text), hex.size()));
  std::array<unsigned char, 32> digest{};
  for (std::size_t i = 0; i < 64; ++i) {
    int v = OPENSSL_hexchar2int(static_cast<unsigned char>(hex[i]));
    if (v < 0)
      throw InvalidValueError(fmt::format("Invalid fingerprint {}: {} is not a hexadecimal digit.",
                                          kithsail::quoted(text),
                                          kithsail::quoted(hex.substr(i, 1))));
    // The first digit of a pair becomes the high half of the byte: "a3" gives 10, then 10 * 16 + 3
    // = 163.
    digest[i / 2] = static_cast<unsigned char>(digest[i / 2] * 16 + v);
  }
  return digest;
}

// Replaces the chain verification of one connection by the comparison of
// the leaf certificate's DER digest with the pin.
int verify_pin(X509_STORE_CTX* store, void* arg) {
  auto* pin = static_cast<PinCheck*>(arg);
  // The store context keeps ownership of the certificate, so it is not freed here.
  X509* cert = X509_STORE_CTX_get0_cert(store);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (cert && X509_digest(cert, EVP_sha256(), digest, &size) == 1 && size == pin->expected.size() &&
      CRYPTO_memcmp(digest, pin->expected.data(), size) == 0)
    return 1;
  // Returning 0 makes the handshake fail; the fields set here tell a pin mismatch apart from other
  // TLS failures.
  pin->mismatch = true;
  pin->presented = cert ? to_hex(digest, size) : "";
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

CURLcode install_pin(CURL*, void* ssl_ctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // Turning off CURLOPT_SSL_VERIFYPEER leaves the context at SSL_VERIFY_NONE, under which a client
  // carries on whatever the verification says. SSL_VERIFY_PEER makes the result of verify_pin
  // binding.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_pin, arg);
  return CURLE_OK;
}

}  // namespace

std::optional<TlsSetting> prepare_verify(const nlohmann::ordered_json& verify,
                                         const nlohmann::ordered_json& verify_fingerprint) {
  // A CA path takes precedence: `verify_fingerprint` is then neither used nor checked.
  if (verify.is_string()) return TlsSetting{expand_path(verify.get<std::string>()), std::nullopt};
  // Booleans are refused too, even next to a valid fingerprint: true is reported as "True".
  if (!verify.is_null())
    throw UserError("Invalid value for verify (" + shown(verify) +
                    "), must be a path to a PEM-file.");
  if (verify_fingerprint.is_null()) return std::nullopt;
  if (!verify_fingerprint.is_string())
    throw UserError("Invalid value for verify_fingerprint (" + shown(verify_fingerprint) +
                    "), must be a string.");
  return TlsSetting{std::nullopt, parse_fingerprint(verify_fingerprint.get<std::string>())};
}

ClientCert prepare_client_cert(const nlohmann::ordered_json& cert) {
  if (cert.is_null()) return std::nullopt;
  if (cert.is_string()) return std::vector<std::string>{expand_path(cert.get<std::string>())};
  // An empty list fails here, so a prepared certificate holds one or two paths.
  bool paths = cert.is_array() && (cert.size() == 1 || cert.size() == 2);
  if (paths)
    for (const auto& element : cert) paths = paths && element.is_string();
  if (!paths)
    throw UserError("Invalid value for auth_cert (" + shown(cert) +
                    "), must be a path to a PEM-file or a list of two paths (certificate, key).");
  std::vector<std::string> out;
  for (const auto& element : cert) out.push_back(expand_path(element.get<std::string>()));
  return out;
}

void apply_tls(CURL* easy, const std::optional<TlsSetting>& ssl, const ClientCert& cert,
               PinCheck& pin) {
  if (ssl && ssl->ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, ssl->ca_file->c_str());
    // Clears the CA directory that curl may have built in, which would otherwise be trusted
    // alongside the file.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  } else if (ssl && ssl->fingerprint) {
    // The expected digest must be in place before the transfer starts, because verify_pin reads it
    // during the handshake. Clearing `mismatch` keeps an earlier result from being taken for this
    // one.
    pin.expected = *ssl->fingerprint;
    pin.mismatch = false;
    // These switch off curl's own chain and host name checks, which a self-signed certificate
    // would fail; the callback installed below decides instead.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &install_pin);
    // curl stores this pointer as it is, unlike string options, which it copies. That is why `pin`
    // has to outlive the transfer while the path strings need not.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &pin);
    // A resumed session or a reused connection would skip the handshake
    // that checks the pin, and the pool does not tell pins apart.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (cert && !cert->empty()) {
    curl_easy_setopt(easy, CURLOPT_SSLCERT, (*cert)[0].c_str());
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    // With a single path no key file is set, and the key is read from the certificate's PEM file.
    if (cert->size() > 1) curl_easy_setopt(easy, CURLOPT_SSLKEY, (*cert)[1].c_str());
  }
}

}  // namespace kithsail::http
