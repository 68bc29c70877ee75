// TLS settings of a storage: a private CA file, or a pinned SHA-256
// fingerprint of the server certificate, and client certificates.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace kithsail::http {

// Either a CA file (only it is trusted, host names verified) or a pin (the
// SHA-256 of the DER of the certificate the server presents; chain and host
// name are then not checked).
struct TlsSetting {
  std::optional<std::string> ca_file;
  std::optional<std::array<unsigned char, 32>> fingerprint;
};

// The prepared client certificate: none, one path (certificate and key in
// one PEM file) or two (certificate file, key file).
using ClientCert = std::optional<std::vector<std::string>>;

// From the storage values `verify` and `verify_fingerprint` (JSON, null when
// absent). UserError "Invalid value for verify ({verify}), must be a path to
// a PEM-file." for a non-string verify; UserError "Invalid value for
// verify_fingerprint ({value}), must be a string."; InvalidValueError naming
// the problem for a fingerprint that is not 64 hex digits once ":" are
// removed.
std::optional<TlsSetting> prepare_verify(const nlohmann::ordered_json& verify,
                                         const nlohmann::ordered_json& verify_fingerprint);

// A string becomes its expanded path, a list the list of its expanded
// elements; null stays none.
// Anything else, a list that is not one or two paths included, is a
// UserError naming `auth_cert`.
ClientCert prepare_client_cert(const nlohmann::ordered_json& cert);

// What the pin check of one connection saw: filled by the handshake, read
// after a failed transfer to explain it.
struct PinCheck {
  std::array<unsigned char, 32> expected{};
  bool mismatch = false;
  std::string presented;  // lower-case hex SHA-256 of the rejected certificate
};

// Applies the TLS setting and the client certificate to one curl transfer.
// With a CA file only that file is trusted and host names are verified; with
// a pin the certificate the server presents must have the pinned digest
// (neither TLS sessions nor connections are shared with other transfers, so
// every pinned connection is checked by its own handshake). `pin` must stay
// alive while `easy` transfers.
void apply_tls(CURL* easy, const std::optional<TlsSetting>& ssl, const ClientCert& cert,
               PinCheck& pin);

}  // namespace kithsail::http
