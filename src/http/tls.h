// TLS settings of a storage: a private CA file, or a pinned SHA-256
// fingerprint of the server certificate, and client certificates.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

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
ClientCert prepare_client_cert(const nlohmann::ordered_json& cert);

}  // namespace kithsail::http
