// The FTPS certificate: the generated pair and its properties, reuse and regeneration of the
// default files, configured pairs, and a TLS handshake with the result.
#include <arpa/inet.h>
#include <limits.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/ossl.h"
#include "keys/internal.h"
#include "keys/keys.h"
#include "keys/test_util.h"

namespace tarnwick::keys::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using SslCtxPtr = OsslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OsslPtr<SSL, SSL_free>;

// The names the certificate must carry: "localhost", then the host name when it has one.
std::vector<std::string> ExpectedDNSNames() {
  std::vector<std::string> names = {"localhost"};
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') names.emplace_back(buf);
  return names;
}

time_t PlusYears(time_t t, int years) {
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  tm.tm_year += years;
  return ::timegm(&tm);
}

time_t ToUnix(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return ::timegm(&tm);
}

std::vector<X509Ptr> ReadCerts(const std::string& pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(c);
  ERR_clear_error();
  return certs;
}

EvpPkeyPtr ReadKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The subject alternative names as "DNS:<name>" and "IP:<address>".
std::vector<std::string> AltNames(X509* cert) {
  std::vector<std::string> out;
  GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type == GEN_DNS) {
      const ASN1_STRING* s = n->d.dNSName;
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                         static_cast<size_t>(ASN1_STRING_length(s))));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = n->d.iPAddress;
      const int family = ASN1_STRING_length(s) == 4 ? AF_INET : AF_INET6;
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text);
      out.push_back(std::string("IP:") + text);
    } else {
      out.push_back("other");
    }
  }
  return out;
}

class CertificateTest : public KeysTest {
 protected:
  std::string Data() const { return P("data"); }
  std::string CertPath() const { return P("data/ftps-cert.pem"); }
  std::string KeyPath() const { return P("data/ftps-key.pem"); }

  TLSCertificate MustCreate() {
    Result<TLSCertificate> cert = Certificate(Data(), "", "");
    EXPECT_TRUE(cert.has_value()) << cert.error().message();
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL errors left queued";
    return std::move(cert).value();
  }

  // A new pair in `dir` as cert.pem and key.pem.
  void WritePair(const std::string& dir) {
    Result<PemPair> pair = SelfSigned();
    ASSERT_TRUE(pair.has_value()) << pair.error().message();
    WriteText(dir + "/cert.pem", pair->cert_pem, 0644);
    WriteText(dir + "/key.pem", pair->key_pem, 0600);
  }
};

TEST_F(CertificateTest, FirstCallWritesTheDefaultPair) {
  TLSCertificate cert = MustCreate();
  EXPECT_EQ(ModeOf(Data()), 0700);
  EXPECT_EQ(ModeOf(KeyPath()), 0600);
  EXPECT_EQ(ModeOf(CertPath()), 0644);

  const std::string key_pem = ReadHostFile(KeyPath());
  const std::string cert_pem = ReadHostFile(CertPath());
  EXPECT_THAT(key_pem, StartsWith("-----BEGIN PRIVATE KEY-----\n"));  // unencrypted PKCS #8
  EXPECT_THAT(cert_pem, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  std::vector<X509Ptr> certs = ReadCerts(cert_pem);
  ASSERT_EQ(certs.size(), 1u);
  EvpPkeyPtr key = ReadKey(key_pem);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(certs[0].get(), key.get()), 1);

  // What was returned is what was written.
  EXPECT_EQ(X509_cmp(cert.Leaf(), certs[0].get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(cert.PrivateKey(), key.get()), 1);
  EXPECT_TRUE(cert.Intermediates().empty());
  EXPECT_EQ(cert.ChainPEM(), cert_pem);
}

TEST_F(CertificateTest, GeneratedCertificateHasExactlyTheIntendedProperties) {
  const time_t before = ::time(nullptr);
  MustCreate();
  const time_t after = ::time(nullptr);
  std::vector<X509Ptr> certs = ReadCerts(ReadHostFile(CertPath()));
  ASSERT_EQ(certs.size(), 1u);
  X509* cert = certs[0].get();

  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);

  BnPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_LE(BN_num_bits(serial.get()), 127);

  const std::vector<std::string> dns = ExpectedDNSNames();
  X509_NAME* subject = X509_get_subject_name(cert);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  const ASN1_STRING* cn_value = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn_value)),
                        static_cast<size_t>(ASN1_STRING_length(cn_value))),
            dns.back());
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert), subject), 0);

  EvpPkeyPtr pub(X509_get_pubkey(cert));
  ASSERT_NE(pub, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(pub.get(), "EC"));
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub.get(), "group", group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert, pub.get()), 1) << "not signed with its own key";

  const time_t not_before = ToUnix(X509_get0_notBefore(cert));
  const time_t not_after = ToUnix(X509_get0_notAfter(cert));
  EXPECT_GE(not_before, before - 3600);
  EXPECT_LE(not_before, after - 3600);
  EXPECT_GE(not_after, PlusYears(before, 5));
  EXPECT_LE(not_after, PlusYears(after, 5));

  // Exactly four extensions: basic constraints, key usage, extended key usage, names.
  EXPECT_EQ(X509_get_ext_count(cert), 4);
  const int bc_index = X509_get_ext_by_NID(cert, NID_basic_constraints, -1);
  ASSERT_GE(bc_index, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert, bc_index)), 1);
  BasicConstraintsPtr bc(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr)));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->ca, 0);
  EXPECT_EQ(bc->pathlen, nullptr);

  const int ku_index = X509_get_ext_by_NID(cert, NID_key_usage, -1);
  ASSERT_GE(ku_index, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert, ku_index)), 1);
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));

  OsslPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku.get()), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 0)), NID_server_auth);

  std::vector<std::string> names;
  for (const std::string& d : dns) names.push_back("DNS:" + d);
  names.push_back("IP:127.0.0.1");
  names.push_back("IP:::1");
  EXPECT_THAT(AltNames(cert), ElementsAreArray(names));
}

TEST_F(CertificateTest, OpenSSLCommandShowsTheProperties) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "no openssl command";
  MustCreate();
  CommandResult r = RunTool({"openssl", "x509", "-in", CertPath(), "-text", "-noout"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* want :
       {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256", "NIST CURVE: P-256",
        "X509v3 Basic Constraints: critical", "CA:FALSE", "X509v3 Key Usage: critical",
        "Digital Signature\n", "X509v3 Extended Key Usage: \n", "TLS Web Server Authentication\n",
        "DNS:localhost", "IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"}) {
    EXPECT_THAT(r.out, HasSubstr(want));
  }
  EXPECT_THAT(r.out, HasSubstr("Subject: CN = " + ExpectedDNSNames().back() + "\n"));
}

TEST_F(CertificateTest, FingerprintIsTheOneOpenSSLPrints) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "no openssl command";
  TLSCertificate cert = MustCreate();
  CommandResult r =
      RunTool({"openssl", "x509", "-in", CertPath(), "-noout", "-fingerprint", "-sha256"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ("sha256 Fingerprint=" + cert.Fingerprint() + "\n", r.out);
}

TEST_F(CertificateTest, LaterCallsLoadTheSamePair) {
  TLSCertificate first = MustCreate();
  const std::string cert_pem = ReadHostFile(CertPath());
  const std::string key_pem = ReadHostFile(KeyPath());
  TLSCertificate second = MustCreate();
  EXPECT_EQ(X509_cmp(first.Leaf(), second.Leaf()), 0);
  EXPECT_EQ(EVP_PKEY_eq(first.PrivateKey(), second.PrivateKey()), 1);
  EXPECT_EQ(ReadHostFile(CertPath()), cert_pem);
  EXPECT_EQ(ReadHostFile(KeyPath()), key_pem);
}

class RegenerateTest : public CertificateTest,
                       public ::testing::WithParamInterface<std::string_view> {};

TEST_P(RegenerateTest, MissingDefaultFileMakesANewPair) {
  TLSCertificate old = MustCreate();
  const std::string old_cert = ReadHostFile(CertPath());
  const std::string old_key = ReadHostFile(KeyPath());
  ASSERT_TRUE(std::filesystem::remove(P("data/" + std::string(GetParam()))));

  TLSCertificate now = MustCreate();
  EXPECT_NE(ReadHostFile(CertPath()), old_cert);
  EXPECT_NE(ReadHostFile(KeyPath()), old_key);
  EXPECT_EQ(ModeOf(KeyPath()), 0600);
  EXPECT_EQ(ModeOf(CertPath()), 0644);
  std::vector<X509Ptr> certs = ReadCerts(ReadHostFile(CertPath()));
  EvpPkeyPtr key = ReadKey(ReadHostFile(KeyPath()));
  ASSERT_EQ(certs.size(), 1u);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(certs[0].get(), key.get()), 1);
  EXPECT_EQ(X509_cmp(now.Leaf(), certs[0].get()), 0);
  EXPECT_NE(X509_cmp(now.Leaf(), old.Leaf()), 0);
}

INSTANTIATE_TEST_SUITE_P(OneFile, RegenerateTest, ::testing::Values(kKeyFileName, kCertFileName),
                         [](const ::testing::TestParamInfo<std::string_view>& info) {
                           return info.param == kKeyFileName ? "KeyDeleted" : "CertDeleted";
                         });

TEST_F(CertificateTest, BrokenDefaultFilesAreReportedAndKept) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string message;  // exact, or a part for the OpenSSL-worded cases
    bool exact;
  };
  const Case cases[] = {
      {"certificate is text", [&] { WriteText(CertPath(), "hello\n", 0644); },
       CertPath() + ": no certificate found", true},
      {"certificate is broken DER",
       [&] {
         WriteText(CertPath(), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
                   0644);
       },
       CertPath() + ": invalid certificate: ", false},
      {"key is text", [&] { WriteText(KeyPath(), "hello\n"); },
       KeyPath() + ": no private key found", true},
      {"key is broken DER",
       [&] {
         WriteText(KeyPath(), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
       },
       KeyPath() + ": invalid private key: ", false},
      {"key of another pair",
       [&] {
         WritePair(P("other"));
         WriteText(KeyPath(), ReadHostFile(P("other/key.pem")));
       },
       "private key " + KeyPath() + " does not match certificate " + CertPath(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Data());
    MustCreate();
    c.damage();
    const std::string cert_pem = ReadHostFile(CertPath());
    const std::string key_pem = ReadHostFile(KeyPath());

    Result<TLSCertificate> cert = Certificate(Data(), "", "");
    ASSERT_FALSE(cert.has_value());
    if (c.exact) {
      EXPECT_EQ(cert.error().message(), c.message);
    } else {
      EXPECT_THAT(cert.error().message(), StartsWith(c.message));
    }
    EXPECT_EQ(ReadHostFile(CertPath()), cert_pem);
    EXPECT_EQ(ReadHostFile(KeyPath()), key_pem);
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL errors left queued";
  }
}

TEST_F(CertificateTest, KeyWriteFailureLeavesTheCertificateUnwritten) {
  // The certificate is missing, so a new pair is made; the key cannot replace a folder.
  std::filesystem::create_directories(KeyPath() + "/inside");
  Result<TLSCertificate> cert = Certificate(Data(), "", "");
  ASSERT_FALSE(cert.has_value());
  EXPECT_THAT(cert.error().message(), HasSubstr(KeyPath()));
  EXPECT_FALSE(Exists(CertPath()));
  EXPECT_TRUE(std::filesystem::is_directory(KeyPath()));
}

// ---- Configured pairs ----

TEST_F(CertificateTest, ConfiguredPairIsLoadedWithItsChain) {
  WritePair(P("mine"));
  WritePair(P("ca"));
  // Leaf first, then the rest of the chain.
  WriteText(P("mine/chain.pem"), ReadHostFile(P("mine/cert.pem")) + ReadHostFile(P("ca/cert.pem")),
            0644);
  Result<TLSCertificate> cert = Certificate(Data(), P("mine/chain.pem"), P("mine/key.pem"));
  ASSERT_TRUE(cert.has_value()) << cert.error().message();
  std::vector<X509Ptr> mine = ReadCerts(ReadHostFile(P("mine/cert.pem")));
  std::vector<X509Ptr> ca = ReadCerts(ReadHostFile(P("ca/cert.pem")));
  EXPECT_EQ(X509_cmp(cert->Leaf(), mine[0].get()), 0);
  ASSERT_EQ(cert->Intermediates().size(), 1u);
  EXPECT_EQ(X509_cmp(cert->Intermediates()[0], ca[0].get()), 0);
  EXPECT_FALSE(Exists(Data())) << "a configured pair must not touch the data folder";
}

TEST_F(CertificateTest, ConfiguredPairErrorsAreReturnedAndNothingIsCreated) {
  WritePair(P("a"));
  WritePair(P("b"));
  struct Case {
    const char* name;
    std::string cert_file, key_file, message;
  };
  const Case cases[] = {
      {"key of another pair", P("a/cert.pem"), P("b/key.pem"),
       "private key " + P("b/key.pem") + " does not match certificate " + P("a/cert.pem")},
      {"missing certificate", P("none/cert.pem"), P("a/key.pem"),
       "open " + P("none/cert.pem") + ": No such file or directory"},
      {"missing key", P("a/cert.pem"), P("none/key.pem"),
       "open " + P("none/key.pem") + ": No such file or directory"},
      {"key file given as certificate", P("a/key.pem"), P("a/key.pem"),
       P("a/key.pem") + ": no certificate found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TLSCertificate> cert = Certificate(Data(), c.cert_file, c.key_file);
    ASSERT_FALSE(cert.has_value());
    EXPECT_EQ(cert.error().message(), c.message);
  }
  EXPECT_FALSE(Exists(P("none")));
  EXPECT_FALSE(Exists(Data()));
}

// ---- The certificate in use ----

// Runs a TLS handshake in memory between a server using `cert` and a client that trusts only
// `trusted_pem` and checks the server against `host` (a DNS name or an IP address). Returns the
// client's verification result.
long Handshake(const TLSCertificate& cert, const std::string& trusted_pem,
               const std::string& host) {
  SslCtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
  SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
  if (!server_ctx || !client_ctx) return -1;
  SSL_CTX_set_min_proto_version(server_ctx.get(), TLS1_2_VERSION);
  if (Error e = cert.Use(server_ctx.get())) {
    ADD_FAILURE() << e.message();
    return -1;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(client_ctx.get());
  for (X509Ptr& c : ReadCerts(trusted_pem)) X509_STORE_add_cert(store, c.get());
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);

  SslPtr server(SSL_new(server_ctx.get()));
  SslPtr client(SSL_new(client_ctx.get()));
  X509_VERIFY_PARAM* param = SSL_get0_param(client.get());
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    ERR_clear_error();
    SSL_set1_host(client.get(), host.c_str());
  }
  BIO* server_bio = nullptr;
  BIO* client_bio = nullptr;
  BIO_new_bio_pair(&server_bio, 0, &client_bio, 0);
  SSL_set_bio(server.get(), server_bio, server_bio);
  SSL_set_bio(client.get(), client_bio, client_bio);
  SSL_set_accept_state(server.get());
  SSL_set_connect_state(client.get());
  bool client_done = false, server_done = false;
  for (int round = 0; round < 100 && !(client_done && server_done); ++round) {
    if (!client_done) {
      const int rc = SSL_do_handshake(client.get());
      if (rc == 1)
        client_done = true;
      else if (SSL_get_error(client.get(), rc) != SSL_ERROR_WANT_READ)
        break;
    }
    if (!server_done) {
      const int rc = SSL_do_handshake(server.get());
      if (rc == 1)
        server_done = true;
      else if (SSL_get_error(server.get(), rc) != SSL_ERROR_WANT_READ)
        break;
    }
  }
  ERR_clear_error();
  return client_done ? SSL_get_verify_result(client.get()) : X509_V_ERR_UNSPECIFIED;
}

TEST_F(CertificateTest, ClientsTrustingTheFileVerifyLoopbackNames) {
  TLSCertificate cert = MustCreate();
  const std::string pem = ReadHostFile(CertPath());
  for (const std::string& host : {std::string("localhost"), std::string("127.0.0.1"),
                                  std::string("::1"), ExpectedDNSNames().back()}) {
    EXPECT_EQ(Handshake(cert, pem, host), X509_V_OK) << host;
  }
  EXPECT_NE(Handshake(cert, pem, "example.com"), X509_V_OK);
  EXPECT_NE(Handshake(cert, pem, "10.0.0.1"), X509_V_OK);
}

// ---- WritePrivate ----

TEST_F(CertificateTest, WritePrivateMakesFoldersAndReplacesFiles) {
  ASSERT_TRUE(std::filesystem::create_directories(P("open")));
  ::chmod(P("open").c_str(), 0755);
  const std::string path = P("open/new/deeper/secret");
  EXPECT_FALSE(WritePrivate(path, "one"));
  EXPECT_EQ(ReadHostFile(path), "one");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(P("open/new")), 0700);
  EXPECT_EQ(ModeOf(P("open/new/deeper")), 0700);
  EXPECT_EQ(ModeOf(P("open")), 0755) << "an existing folder was changed";

  // An existing, wider file is replaced by a private one.
  WriteText(P("open/wide"), "old and longer", 0644);
  EXPECT_FALSE(WritePrivate(P("open/wide"), "two"));
  EXPECT_EQ(ReadHostFile(P("open/wide")), "two");
  EXPECT_EQ(ModeOf(P("open/wide")), 0600);
}

}  // namespace
}  // namespace tarnwick::keys::testing
