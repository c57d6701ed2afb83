#include "internal/tlscert/tlscert.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "internal/tlscert/openssl_ptr.h"
#include "tests/support/temp_dir.h"

namespace orvn::tlscert {
namespace {

using orvn::testing::TempDir;

using SslCtxPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Freer<BASIC_CONSTRAINTS_free>>;
using ExtKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, Freer<EXTENDED_KEY_USAGE_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES_free>>;

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

BioPtr MemBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::vector<X509Ptr> ReadCerts(const std::string& pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio = MemBio(pem);
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(c);
  ERR_clear_error();
  return certs;
}

X509Ptr ReadCert(const std::string& pem) {
  std::vector<X509Ptr> certs = ReadCerts(pem);
  if (certs.empty()) return nullptr;
  return std::move(certs.front());
}

PkeyPtr ReadKey(const std::string& pem) {
  BioPtr bio = MemBio(pem);
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string ToPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string ToPKCS8PEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

time_t ToUnix(const ASN1_TIME* t) {
  struct tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

// A minimal self-signed certificate and its key (PKCS 8), valid between the
// two times, made here independently of the code under test.
struct Crafted {
  std::string cert_pem;
  std::string key_pem;
};

Crafted CraftPair(time_t not_before, time_t not_after, const char* cn = "crafted") {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key.get());
  EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  return {ToPEM(cert.get()), ToPKCS8PEM(key.get())};
}

// Loads the pair into a server context the way the HTTPS listener does: the
// first certificate, then the rest as the chain, then the key.
void ExpectServerContextAccepts(const Pair& pair, int chain_len) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  ASSERT_TRUE(ctx);
  BioPtr certs = MemBio(pair.cert_chain_pem);
  X509Ptr leaf(PEM_read_bio_X509_AUX(certs.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(leaf);
  ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), leaf.get()), 1);
  int extra = 0;
  while (X509* c = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    ASSERT_EQ(SSL_CTX_add_extra_chain_cert(ctx.get(), c), 1);
    ++extra;
  }
  ERR_clear_error();
  EXPECT_EQ(extra + 1, chain_len);
  PkeyPtr key = ReadKey(pair.key_pem);
  ASSERT_TRUE(key);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key.get()), 1);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
}

class TlsCertTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = umask(022); }
  void TearDown() override { umask(old_umask_); }

  TempDir tmp_;

 private:
  mode_t old_umask_ = 0;
};

TEST_F(TlsCertTest, FirstStartMakesFolderFilesAndCertificate) {
  const std::string cert_path = tmp_.Path("config/orvn/tls.crt");
  const std::string key_path = tmp_.Path("config/orvn/tls.key");
  const time_t before = time(nullptr);
  Expected<Pair> pair = LoadOrCreate(cert_path, key_path);
  ASSERT_TRUE(pair) << pair.error().message();

  EXPECT_EQ(ModeOf(tmp_.Path("config")), 0700u);
  EXPECT_EQ(ModeOf(tmp_.Path("config/orvn")), 0700u);
  EXPECT_EQ(ModeOf(cert_path), 0644u);
  EXPECT_EQ(ModeOf(key_path), 0600u);

  // The pair handed back is what the files hold.
  const std::string cert_file = tmp_.Read("config/orvn/tls.crt");
  const std::string key_file = tmp_.Read("config/orvn/tls.key");
  EXPECT_EQ(pair->cert_chain_pem, cert_file);
  EXPECT_EQ(pair->key_pem, key_file);

  // One CERTIFICATE block, base64 in lines of 64.
  ASSERT_TRUE(cert_file.starts_with("-----BEGIN CERTIFICATE-----\n"));
  ASSERT_TRUE(cert_file.ends_with("-----END CERTIFICATE-----\n"));
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < cert_file.size();) {
    size_t nl = cert_file.find('\n', pos);
    lines.push_back(cert_file.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_GE(lines.size(), 3u);
  for (size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
  EXPECT_LE(lines[lines.size() - 2].size(), 64u);
  ASSERT_EQ(ReadCerts(cert_file).size(), 1u);

  X509Ptr cert = ReadCert(cert_file);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
  BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  ASSERT_TRUE(serial);
  EXPECT_LE(BN_num_bits(serial.get()), 128) << "serial wider than 128 bits";

  // Subject and issuer: O=Orvenna, CN=Orvenna Browser, nothing else.
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
  ASSERT_EQ(X509_NAME_entry_count(subject), 2);
  auto entry = [&](int i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    return std::make_pair(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)),
                          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                      static_cast<size_t>(ASN1_STRING_length(s))));
  };
  EXPECT_EQ(entry(0), std::make_pair(NID_organizationName, std::string("Orvenna")));
  EXPECT_EQ(entry(1), std::make_pair(NID_commonName, std::string("Orvenna Browser")));

  // Validity: from an hour before generation to 3650 days after it.
  const time_t after = time(nullptr);
  const time_t not_before = ToUnix(X509_get0_notBefore(cert.get()));
  const time_t not_after = ToUnix(X509_get0_notAfter(cert.get()));
  EXPECT_GE(not_before, before - 3600 - 1);
  EXPECT_LE(not_before, after - 3600);
  EXPECT_NEAR(static_cast<double>(not_after - not_before), 3650.0 * 86400 + 3600, 3.0);

  // Extensions: exactly key usage, extended key usage, basic constraints and
  // alternative names.
  EXPECT_EQ(X509_get_ext_count(cert.get()), 4);
  auto critical = [&](int nid) {
    int idx = X509_get_ext_by_NID(cert.get(), nid, -1);
    EXPECT_GE(idx, 0) << OBJ_nid2sn(nid);
    return idx >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert.get(), idx)) == 1;
  };
  EXPECT_TRUE(critical(NID_key_usage));
  EXPECT_FALSE(critical(NID_ext_key_usage));
  EXPECT_TRUE(critical(NID_basic_constraints));
  EXPECT_FALSE(critical(NID_subject_alt_name));
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));

  ExtKeyUsagePtr eku(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr)));
  ASSERT_TRUE(eku);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku.get()), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 0)), NID_server_auth);

  BasicConstraintsPtr bc(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr)));
  ASSERT_TRUE(bc);
  EXPECT_EQ(bc->ca, 0);
  EXPECT_EQ(bc->pathlen, nullptr);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);

  GeneralNamesPtr sans(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  ASSERT_TRUE(sans);
  std::vector<std::string> names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans.get(), i);
    if (gn->type == GEN_DNS) {
      names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(
                                               ASN1_STRING_get0_data(gn->d.dNSName))));
    } else if (gn->type == GEN_IPADD) {
      char* ip = OPENSSL_buf2hexstr(gn->d.iPAddress->data, gn->d.iPAddress->length);
      names.push_back(std::string("IP:") + ip);
      OPENSSL_free(ip);
    } else {
      names.push_back("other");
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "DNS:localhost", "IP:7F:00:00:01",
                       "IP:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:01"}));
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "example.com", 0, 0, nullptr), 0);

  // The key: SEC 1 ECPrivateKey of P-256 with the curve and the public point.
  ASSERT_TRUE(key_file.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  ASSERT_TRUE(key_file.ends_with("-----END EC PRIVATE KEY-----\n"));
  BioPtr key_bio = MemBio(key_file);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  ASSERT_EQ(PEM_read_bio(key_bio.get(), &name, &header, &der, &der_len), 1);
  const std::string key_der(reinterpret_cast<const char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  ASSERT_EQ(key_der.size(), 121u);
  EXPECT_EQ(key_der.substr(0, 7), std::string("\x30\x77\x02\x01\x01\x04\x20", 7));
  EXPECT_EQ(key_der.substr(39, 18),
            std::string("\xa0\x0a\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07\xa1\x44\x03\x42\x00\x04",
                        18));
  PkeyPtr key = ReadKey(key_file);
  ASSERT_TRUE(key);
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

  // Later starts load the same pair unchanged.
  Expected<Pair> again = LoadOrCreate(cert_path, key_path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->cert_chain_pem, cert_file);
  EXPECT_EQ(again->key_pem, key_file);
  EXPECT_EQ(tmp_.Read("config/orvn/tls.crt"), cert_file);
  EXPECT_EQ(tmp_.Read("config/orvn/tls.key"), key_file);
}

TEST_F(TlsCertTest, ServerContextAcceptsTheMadePair) {
  Expected<Pair> pair = LoadOrCreate(tmp_.Path("tls.crt"), tmp_.Path("tls.key"));
  ASSERT_TRUE(pair) << pair.error().message();
  ExpectServerContextAccepts(*pair, 1);
}

TEST_F(TlsCertTest, MissingKeyMakesANewPairInPlace) {
  const std::string cert_path = tmp_.Path("tls.crt");
  const std::string key_path = tmp_.Path("tls.key");
  ASSERT_TRUE(LoadOrCreate(cert_path, key_path));
  const std::string old_cert = tmp_.Read("tls.crt");
  const std::string old_key = tmp_.Read("tls.key");
  ASSERT_EQ(chmod(cert_path.c_str(), 0640), 0);
  ASSERT_EQ(unlink(key_path.c_str()), 0);

  Expected<Pair> pair = LoadOrCreate(cert_path, key_path);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_NE(tmp_.Read("tls.crt"), old_cert);
  EXPECT_NE(tmp_.Read("tls.key"), old_key);
  EXPECT_EQ(ModeOf(cert_path), 0640u) << "the rewritten certificate keeps its mode";
  EXPECT_EQ(ModeOf(key_path), 0600u);
  EXPECT_EQ(pair->cert_chain_pem, tmp_.Read("tls.crt"));

  X509Ptr old_leaf = ReadCert(old_cert);
  X509Ptr new_leaf = ReadCert(pair->cert_chain_pem);
  ASSERT_TRUE(old_leaf && new_leaf);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(old_leaf.get()),
                             X509_get0_serialNumber(new_leaf.get())),
            0);
}

TEST_F(TlsCertTest, MissingCertificateMakesANewPairOverTheOldKey) {
  const std::string cert_path = tmp_.Path("tls.crt");
  const std::string key_path = tmp_.Path("tls.key");
  ASSERT_TRUE(LoadOrCreate(cert_path, key_path));
  const std::string old_key = tmp_.Read("tls.key");
  ASSERT_EQ(unlink(cert_path.c_str()), 0);

  Expected<Pair> pair = LoadOrCreate(cert_path, key_path);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_NE(pair->key_pem, old_key);
  EXPECT_EQ(pair->key_pem, tmp_.Read("tls.key"));
}

TEST_F(TlsCertTest, KeyFolderIsNotMade) {
  const std::string cert_path = tmp_.Path("tls.crt");
  const std::string key_path = tmp_.Path("keys/tls.key");
  Expected<Pair> pair = LoadOrCreate(cert_path, key_path);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().message(), "open " + key_path + ": no such file or directory");
  EXPECT_EQ(pair.error().sys_errno(), ENOENT);
  const std::string first_cert = tmp_.Read("tls.crt");
  EXPECT_TRUE(first_cert.starts_with("-----BEGIN CERTIFICATE-----\n")) << "certificate stays";
  EXPECT_EQ(access(tmp_.Path("keys").c_str(), F_OK), -1);

  // Once the folder is there, the next start makes a whole new pair.
  ASSERT_EQ(mkdir(tmp_.Path("keys").c_str(), 0700), 0);
  Expected<Pair> next = LoadOrCreate(cert_path, key_path);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(next->cert_chain_pem, first_cert);
}

TEST_F(TlsCertTest, WriteFailuresAreReturned) {
  tmp_.Write("plain", "not a folder");
  struct Case {
    std::string cert_path;
    std::string key_path;
    std::string want;
  };
  std::vector<Case> cases = {
      {tmp_.Path("plain/sub/tls.crt"), tmp_.Path("tls.key"),
       "mkdir " + tmp_.Path("plain") + ": not a directory"},
  };
  if (access("/dev/full", W_OK) == 0) {
    cases.push_back({"/dev/full", tmp_.Path("a.key"),
                     "encode CERTIFICATE: write /dev/full: no space left on device"});
    cases.push_back({tmp_.Path("b.crt"), "/dev/full",
                     "encode EC PRIVATE KEY: write /dev/full: no space left on device"});
  }
  for (const Case& c : cases) {
    Expected<Pair> pair = LoadOrCreate(c.cert_path, c.key_path);
    ASSERT_FALSE(pair) << c.want;
    EXPECT_EQ(pair.error().message(), c.want);
  }
  EXPECT_EQ(access(tmp_.Path("a.key").c_str(), F_OK), -1) << "no key after a failed certificate";
}

TEST_F(TlsCertTest, ExpiredPairIsLoadedAsItIs) {
  const Crafted old = CraftPair(946684800 /* 2000-01-01 */, 978307200 /* 2001-01-01 */);
  const std::string cert_path = tmp_.Write("tls.crt", old.cert_pem);
  const std::string key_path = tmp_.Write("tls.key", old.key_pem);

  Expected<Pair> pair = LoadOrCreate(cert_path, key_path);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->cert_chain_pem, old.cert_pem);
  EXPECT_EQ(pair->key_pem, old.key_pem);
  EXPECT_EQ(tmp_.Read("tls.crt"), old.cert_pem);
  EXPECT_EQ(tmp_.Read("tls.key"), old.key_pem);
  ExpectServerContextAccepts(*pair, 1);
}

TEST_F(TlsCertTest, EveryCertificateBlockIsKeptInOrder) {
  const time_t now = time(nullptr);
  const Crafted leaf = CraftPair(now - 60, now + 86400, "leaf");
  const Crafted other = CraftPair(now - 60, now + 86400, "other");
  const std::string cert_path =
      tmp_.Write("tls.crt", "leading text\n" + leaf.cert_pem + "between\n" + other.cert_pem);
  const std::string key_path = tmp_.Write("tls.key", leaf.key_pem);

  Expected<Pair> pair = LoadOrCreate(cert_path, key_path);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->cert_chain_pem, leaf.cert_pem + other.cert_pem);
  ExpectServerContextAccepts(*pair, 2);
}

TEST_F(TlsCertTest, BadPairsFailToLoadAndStayUntouched) {
  const time_t now = time(nullptr);
  const Crafted good = CraftPair(now - 60, now + 86400, "good");
  const Crafted stranger = CraftPair(now - 60, now + 86400, "stranger");
  PkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(ed);
  const std::string ed_key = ToPKCS8PEM(ed.get());
  const std::string junk_cert = "-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n";
  const std::string junk_key = "-----BEGIN EC PRIVATE KEY-----\nAAECAw==\n-----END EC PRIVATE KEY-----\n";
  const std::string other_block = "-----BEGIN FOO-----\nAAECAw==\n-----END FOO-----\n";

  struct Case {
    std::string cert;
    std::string key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", good.key_pem, "tls: failed to find any PEM data in certificate input"},
      {"no pem here\n", good.key_pem, "tls: failed to find any PEM data in certificate input"},
      {good.key_pem, good.key_pem,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {other_block + other_block, good.key_pem,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [FOO FOO]"},
      {junk_cert, good.key_pem, "x509: malformed certificate"},
      {good.cert_pem, "", "tls: failed to find any PEM data in key input"},
      {good.cert_pem, good.cert_pem,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {good.cert_pem, other_block,
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [FOO]"},
      {good.cert_pem, junk_key, "tls: failed to parse private key"},
      {good.cert_pem, stranger.key_pem, "tls: private key does not match public key"},
      {good.cert_pem, ed_key, "tls: private key type does not match public key type"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string dir = "case" + std::to_string(i);
    ASSERT_EQ(mkdir(tmp_.Path(dir).c_str(), 0700), 0);
    const std::string cert_path = tmp_.Write(dir + "/tls.crt", c.cert);
    const std::string key_path = tmp_.Write(dir + "/tls.key", c.key);
    Expected<Pair> pair = LoadOrCreate(cert_path, key_path);
    ASSERT_FALSE(pair) << c.want;
    EXPECT_EQ(pair.error().message(), c.want);
    EXPECT_EQ(tmp_.Read(dir + "/tls.crt"), c.cert) << "present files are never replaced";
    EXPECT_EQ(tmp_.Read(dir + "/tls.key"), c.key);
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left behind: " << c.want;
  }
}

TEST_F(TlsCertTest, UnreadableFileIsReported) {
  // A folder in place of the key file exists but cannot be read as a file.
  const Crafted good = CraftPair(time(nullptr) - 60, time(nullptr) + 86400);
  const std::string cert_path = tmp_.Write("tls.crt", good.cert_pem);
  const std::string key_path = tmp_.Path("tls.key");
  ASSERT_EQ(mkdir(key_path.c_str(), 0700), 0);
  Expected<Pair> pair = LoadOrCreate(cert_path, key_path);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().message(), "read " + key_path + ": is a directory");
  EXPECT_EQ(tmp_.Read("tls.crt"), good.cert_pem);
}

}  // namespace
}  // namespace orvn::tlscert
