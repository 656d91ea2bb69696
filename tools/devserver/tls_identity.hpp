// A throw-away certificate authority and a server certificate signed by it, made at start so that
// a client can verify the server against a CA file the caller trusts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::devserver {

struct TlsIdentity {
  std::string ca_pem;    // the CA certificate, to be trusted by clients
  std::string cert_pem;  // the server certificate (subject alternative names: the host name and
                         // 127.0.0.1)
  std::string key_pem;   // the server's private key
};

// ECDSA P-256 keys, SHA-256 signatures, valid from an hour ago for 30 days.
std::optional<TlsIdentity> make_tls_identity(std::string_view host_name);

}  // namespace zelvo::devserver
