// The HTTPS listener's self-signed certificate: made once (ECDSA P-256, for
// localhost, 127.0.0.1 and ::1) when either file is missing, then loaded
// from tls.crt and tls.key on every start.
#pragma once

#include <string>

#include "internal/common/error.h"

namespace orvn::tlscert {

// The loaded pair, checked to belong together, as PEM texts.
struct Pair {
  std::string cert_chain_pem;   // every CERTIFICATE block of the certificate file, in order
  std::string key_pem;          // the private key
};

Expected<Pair> LoadOrCreate(const std::string& cert_path, const std::string& key_path);

}  // namespace orvn::tlscert
