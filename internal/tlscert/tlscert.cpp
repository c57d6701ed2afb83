#include "internal/tlscert/tlscert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/common/fileutil.h"
#include "internal/common/unique_fd.h"
#include "internal/tlscert/openssl_ptr.h"

namespace orvn::tlscert {

namespace {

constexpr std::string_view kCertType = "CERTIFICATE";
constexpr std::string_view kECKeyType = "EC PRIVATE KEY";

constexpr long kBackdateSeconds = 60 * 60;
constexpr int kValidDays = 3650;
constexpr int kSerialBytes = 16;

using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION_free>>;
using EncoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, Freer<OSSL_ENCODER_CTX_free>>;
void FreeOpenSSL(void* p) { OPENSSL_free(p); }
using OpenSSLBytes = std::unique_ptr<unsigned char, Freer<FreeOpenSSL>>;
using OpenSSLChars = std::unique_ptr<char, Freer<FreeOpenSSL>>;

// Leaves OpenSSL's per-thread error queue empty when the scope ends, so a
// failure here never shows up later as the cause of an unrelated call.
struct ErrorQueueReset {
  ErrorQueueReset() = default;
  ~ErrorQueueReset() { ERR_clear_error(); }
  ErrorQueueReset(const ErrorQueueReset&) = delete;
  ErrorQueueReset& operator=(const ErrorQueueReset&) = delete;
};

// "what: reason" with OpenSSL's reason for the latest failure, or just
// "what" when OpenSSL recorded none.
Error OpenSSLError(std::string_view what) {
  std::string msg(what);
  if (unsigned long code = ERR_peek_last_error(); code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) msg.append(": ").append(reason);
  }
  ERR_clear_error();
  return Error(std::move(msg));
}

struct PemBlock {
  std::string type;
  std::string der;
};

// One PEM block: the begin line, the base64 of `der` in lines of 64
// characters, the end line.
std::string EncodePEM(std::string_view type, std::string_view der) {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append("-----BEGIN ").append(type).append("-----\n");
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64).push_back('\n');
  }
  out.append("-----END ").append(type).append("-----\n");
  return out;
}

// Every PEM block of `text` in order; text around and between the blocks is
// skipped. Scanning stops at the first block that cannot be decoded.
std::vector<PemBlock> DecodePEM(std::string_view text) {
  std::vector<PemBlock> blocks;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    OpenSSLChars owned_name(name);
    OpenSSLChars owned_header(header);
    OpenSSLBytes owned_data(data);
    blocks.push_back({name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
  }
  ERR_clear_error();
  return blocks;
}

// "[A B]": the skipped block types as the error texts list them.
std::string TypeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  out += ']';
  return out;
}

bool IsKeyType(std::string_view type) {
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

// False for an empty path and for one that does not exist; true otherwise,
// also when its status cannot be read for another reason.
bool exists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

struct Generated {
  std::string cert_der;
  PkeyPtr key;
};

Err AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return OpenSSLError("x509: add extension " + std::string(OBJ_nid2sn(nid)));
  }
  return std::nullopt;
}

Err AddNameEntry(X509_NAME* name, int nid, std::string_view value) {
  if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_PRINTABLESTRING,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return OpenSSLError("x509: set name");
  }
  return std::nullopt;
}

// A fresh P-256 key and the self-signed certificate for the loopback names,
// as DER.
Expected<Generated> generate() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return OpenSSLError("generate ecdsa key");

  unsigned char serial_bytes[kSerialBytes];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return OpenSSLError("generate serial number");
  }
  BignumPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial) return OpenSSLError("generate serial number");

  time_t not_before = time(nullptr);
  time_t not_after = time(nullptr);

  X509Ptr cert(X509_new());
  if (!cert) return OpenSSLError("x509: create certificate");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -kBackdateSeconds, &not_before) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, &not_after) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return OpenSSLError("x509: create certificate");
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (Err err = AddNameEntry(name, NID_organizationName, "Orvenna")) return *err;
  if (Err err = AddNameEntry(name, NID_commonName, "Orvenna Browser")) return *err;
  if (X509_set_issuer_name(cert.get(), name) != 1) return OpenSSLError("x509: set issuer");

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (Err err = AddExtension(cert.get(), &ctx, NID_key_usage,
                             "critical,digitalSignature,keyEncipherment")) {
    return *err;
  }
  if (Err err = AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth")) return *err;
  if (Err err = AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE")) {
    return *err;
  }
  if (Err err = AddExtension(cert.get(), &ctx, NID_subject_alt_name,
                             "DNS:localhost,IP:127.0.0.1,IP:::1")) {
    return *err;
  }

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return OpenSSLError("x509: sign certificate");
  }

  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return OpenSSLError("x509: encode certificate");
  std::string der(static_cast<size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert.get(), &out) != len) return OpenSSLError("x509: encode certificate");
  return Generated{std::move(der), std::move(key)};
}

// The private key as a SEC 1 ECPrivateKey structure, DER.
Expected<std::string> MarshalECPrivateKey(EVP_PKEY* key) {
  EncoderPtr enc(OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_ALL, "DER",
                                               "type-specific", nullptr));
  if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0) {
    return OpenSSLError("x509: marshal ec private key");
  }
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) {
    return OpenSSLError("x509: marshal ec private key");
  }
  OpenSSLBytes owned(data);
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Writes one PEM block to `path`, creating it with `mode` when missing and
// emptying it when present (an existing file keeps its own mode).
Err writePEMMode(const std::string& path, std::string_view type, std::string_view der,
                 mode_t mode) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Error::Sys("open", path, errno);
  const std::string pem = EncodePEM(type, der);
  size_t off = 0;
  while (off < pem.size()) {
    ssize_t n = write(fd.get(), pem.data() + off, pem.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", path, errno).Wrap("encode " + std::string(type));
    }
    off += static_cast<size_t>(n);
  }
  return std::nullopt;  // a failing close is of no consequence here
}

Err writePEM(const std::string& path, std::string_view type, std::string_view der) {
  return writePEMMode(path, type, der, 0644);
}

Err writePEMRestricted(const std::string& path, std::string_view type, std::string_view der) {
  return writePEMMode(path, type, der, 0600);
}

// The key block of a key file: the first block whose type is a private key.
Expected<PemBlock> FindKeyBlock(const std::vector<PemBlock>& blocks) {
  if (blocks.empty()) return Error("tls: failed to find any PEM data in key input");
  std::vector<std::string> skipped;
  for (const PemBlock& b : blocks) {
    if (IsKeyType(b.type)) return b;
    skipped.push_back(b.type);
  }
  if (skipped.size() == 1 && skipped[0] == kCertType) {
    return Error("tls: found a certificate rather than a key in the PEM for the private key");
  }
  return Error(
      "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
      "skipping PEM blocks of the following types: " + TypeList(skipped));
}

// The pair from the two files' contents: every certificate block in order,
// the first parsed and matched against the private key.
Expected<Pair> ParsePair(std::string_view cert_text, std::string_view key_text) {
  std::vector<PemBlock> cert_blocks = DecodePEM(cert_text);
  Pair pair;
  std::vector<std::string> skipped;
  X509Ptr leaf;
  for (const PemBlock& b : cert_blocks) {
    if (b.type != kCertType) {
      skipped.push_back(b.type);
      continue;
    }
    auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
    if (!cert || p != reinterpret_cast<const unsigned char*>(b.der.data()) + b.der.size()) {
      return Error("x509: malformed certificate");
    }
    if (!leaf) leaf = std::move(cert);
    pair.cert_chain_pem += EncodePEM(kCertType, b.der);
  }
  if (!leaf) {
    if (skipped.empty()) return Error("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return Error(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return Error(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " + TypeList(skipped));
  }

  Expected<PemBlock> key_block = FindKeyBlock(DecodePEM(key_text));
  if (!key_block) return key_block.error();
  auto* p = reinterpret_cast<const unsigned char*>(key_block->der.data());
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_block->der.size())));
  if (!key) return Error("tls: failed to parse private key");

  EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  if (pub == nullptr) return Error("tls: unknown public key algorithm");
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_get_base_id(key.get())) {
    return Error("tls: private key type does not match public key type");
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    return Error("tls: private key does not match public key");
  }
  pair.key_pem = EncodePEM(key_block->type, key_block->der);
  return pair;
}

Expected<Pair> LoadPair(const std::string& cert_path, const std::string& key_path) {
  Expected<std::string> cert_text = ReadFile(cert_path);
  if (!cert_text) return cert_text.error();
  Expected<std::string> key_text = ReadFile(key_path);
  if (!key_text) return key_text.error();
  return ParsePair(*cert_text, *key_text);
}

}  // namespace

Expected<Pair> LoadOrCreate(const std::string& cert_path, const std::string& key_path) {
  ErrorQueueReset reset;
  if (!exists(cert_path) || !exists(key_path)) {
    if (Err err = MakeDirs(DirName(cert_path), 0700)) return *err;
    Expected<Generated> made = generate();
    if (!made) return made.error();
    if (Err err = writePEM(cert_path, kCertType, made->cert_der)) return *err;
    Expected<std::string> key_der = MarshalECPrivateKey(made->key.get());
    if (!key_der) return key_der.error();
    if (Err err = writePEMRestricted(key_path, kECKeyType, *key_der)) return *err;
  }
  return LoadPair(cert_path, key_path);
}

}  // namespace orvn::tlscert
