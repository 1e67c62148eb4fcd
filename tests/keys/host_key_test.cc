// The SSH host key: created once in the data folder, loaded afterwards, readable by OpenSSH and
// libssh; foreign key files of the common formats; broken files reported and left alone.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "keys/encoding.h"
#include "keys/keys.h"
#include "keys/test_util.h"

#ifdef TARNWICK_HAVE_LIBSSH
#include <libssh/libssh.h>
#endif

namespace tarnwick::keys::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----\n";

// Big-endian reader for the checks below; independent of the module's own parser.
struct WireReader {
  std::string_view rest;
  bool ok = true;

  uint32_t U32() {
    if (rest.size() < 4) {
      ok = false;
      return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    rest.remove_prefix(4);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  std::string Str() {
    const uint32_t n = U32();
    if (!ok || n > rest.size()) {
      ok = false;
      return {};
    }
    std::string s(rest.substr(0, n));
    rest.remove_prefix(n);
    return s;
  }
};

// The base64 body of an armoured OpenSSH key, decoded.
std::string Unarmour(const std::string& text) {
  EXPECT_THAT(text, StartsWith(kBegin));
  EXPECT_TRUE(text.ends_with(kEnd));
  const std::string body = text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
  Result<std::string> blob = Base64Decode(body);
  EXPECT_TRUE(blob.has_value());
  return blob.value_or("");
}

std::string Armour(std::string_view blob) {
  std::string text(kBegin);
  const std::string body = Base64Encode(blob);
  for (size_t i = 0; i < body.size(); i += 70) text += body.substr(i, 70) + "\n";
  return text + std::string(kEnd);
}

class HostKeyTest : public KeysTest {
 protected:
  std::string DefaultPath() const { return P("data/sftp-host-key"); }

  // A key file made by this module, as text.
  std::string MadeKeyText() {
    Result<Signer> s = HostKey(P("made"), "");
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return ReadHostFile(P("made/sftp-host-key"));
  }

  // `ssh-keygen -y` on `path`: the public key line it derives from the private key.
  std::string SshKeygenPublic(const std::string& path) {
    CommandResult r = RunTool({"ssh-keygen", "-y", "-f", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // What `ssh-keygen -l` prints for an "authorized_keys" line without a comment:
  // "<bits> SHA256:<hash> no comment (<kind>)".
  std::string SshKeygenListing(const std::string& public_line) {
    const std::string pub = P("derived.pub");
    WriteText(pub, public_line + "\n", 0644);
    CommandResult r = RunTool({"ssh-keygen", "-l", "-E", "sha256", "-f", pub});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // The SHA-256 fingerprint ssh-keygen computes for an "authorized_keys" line.
  std::string SshKeygenFingerprint(const std::string& public_line) {
    std::istringstream fields(SshKeygenListing(public_line));
    std::string bits, fingerprint;
    fields >> bits >> fingerprint;
    return fingerprint;
  }
};

TEST_F(HostKeyTest, FirstCallCreatesTheKeyAndLaterCallsLoadIt) {
  const std::string data = P("data/nested");
  Result<Signer> first = HostKey(data, "");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::string path = data + "/sftp-host-key";
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(P("data")), 0700);
  EXPECT_EQ(ModeOf(data), 0700);
  EXPECT_EQ(first->Type(), "ssh-ed25519");
  EXPECT_THAT(first->Fingerprint(), StartsWith("SHA256:"));
  EXPECT_EQ(first->Fingerprint().size(), 7u + 43u);  // 32 bytes, unpadded base64
  const std::string content = ReadHostFile(path);

  Result<Signer> second = HostKey(data, "");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->Fingerprint(), first->Fingerprint());
  EXPECT_EQ(second->AuthorizedKey(), first->AuthorizedKey());
  EXPECT_EQ(ReadHostFile(path), content) << "an existing key file was rewritten";

  // Another data folder gets another key.
  Result<Signer> other = HostKey(P("other"), "");
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_NE(other->Fingerprint(), first->Fingerprint());
}

TEST_F(HostKeyTest, FileIsUnencryptedOpenSSHFormatWithEmptyComment) {
  const std::string text = MadeKeyText();
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 70u) << line;

  const std::string blob = Unarmour(text);
  ASSERT_THAT(blob, StartsWith(std::string("openssh-key-v1\0", 15)));
  WireReader r{std::string_view(blob).substr(15)};
  EXPECT_EQ(r.Str(), "none");  // cipher
  EXPECT_EQ(r.Str(), "none");  // key derivation
  EXPECT_EQ(r.Str(), "");      // its options
  EXPECT_EQ(r.U32(), 1u);      // one key
  const std::string public_blob = r.Str();
  const std::string private_section = r.Str();
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.rest.empty());

  WireReader pub{public_blob};
  EXPECT_EQ(pub.Str(), "ssh-ed25519");
  const std::string pub_key = pub.Str();
  EXPECT_EQ(pub_key.size(), 32u);
  EXPECT_TRUE(pub.ok && pub.rest.empty());

  EXPECT_EQ(private_section.size() % 8, 0u);
  WireReader priv{private_section};
  const uint32_t check1 = priv.U32();
  EXPECT_EQ(priv.U32(), check1);
  EXPECT_EQ(priv.Str(), "ssh-ed25519");
  EXPECT_EQ(priv.Str(), pub_key);
  const std::string secret = priv.Str();
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.substr(32), pub_key);
  EXPECT_EQ(priv.Str(), "");  // comment
  ASSERT_TRUE(priv.ok);
  EXPECT_LT(priv.rest.size(), 8u);
  for (size_t i = 0; i < priv.rest.size(); ++i) {
    EXPECT_EQ(static_cast<unsigned char>(priv.rest[i]), i + 1) << "padding byte " << i;
  }
}

TEST_F(HostKeyTest, SshKeygenReadsTheCreatedKey) {
  Result<Signer> signer = HostKey(P("data"), "");
  ASSERT_TRUE(signer.has_value()) << signer.error().message();
  // With an empty comment ssh-keygen prints the bare "type base64" line.
  EXPECT_EQ(SshKeygenPublic(DefaultPath()), signer->AuthorizedKey() + "\n");
  EXPECT_EQ(SshKeygenFingerprint(signer->AuthorizedKey()), signer->Fingerprint());
}

#ifdef TARNWICK_HAVE_LIBSSH
// The fingerprint libssh computes for a private key it imported, or "" when it cannot.
std::string LibsshFingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) return "";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  std::string out = text != nullptr ? text : "";
  ssh_string_free_char(text);
  return out;
}

// What the SFTP server does with a Signer: import its text, then use the key.
std::string ImportIntoLibssh(const Signer& signer) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(signer.PrivateKeyText().c_str(), nullptr, nullptr, nullptr,
                                    &key) != SSH_OK) {
    return "import failed";
  }
  // An import can succeed with a key libssh cannot use; exporting the public key shows it.
  char* b64 = nullptr;
  std::string result;
  if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK) result = LibsshFingerprint(key);
  ssh_string_free_char(b64);
  ssh_key_free(key);
  return result;
}
#endif

TEST_F(HostKeyTest, LibsshImportsTheCreatedKey) {
#ifndef TARNWICK_HAVE_LIBSSH
  GTEST_SKIP() << "built without libssh";
#else
  Result<Signer> signer = HostKey(P("data"), "");
  ASSERT_TRUE(signer.has_value()) << signer.error().message();
  ssh_key key = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_file(DefaultPath().c_str(), nullptr, nullptr, nullptr, &key),
            SSH_OK);
  EXPECT_EQ(LibsshFingerprint(key), signer->Fingerprint());
  ssh_key_free(key);
  EXPECT_EQ(ImportIntoLibssh(*signer), signer->Fingerprint());
#endif
}

// ---- Key files made elsewhere ----

struct ForeignKey {
  const char* name;
  std::vector<std::string> make;  // command that writes the key to "KEY"
  const char* type;
  bool ssh_keygen_reads;  // false: ssh-keygen does not read this format
};

void PrintTo(const ForeignKey& c, std::ostream* os) { *os << c.name; }

class ForeignKeyTest : public HostKeyTest, public ::testing::WithParamInterface<ForeignKey> {};

// The authorized_keys line of an Ed25519 key in PKCS #8, derived through OpenSSL.
std::string Ed25519LineFromPem(const std::string& path) {
  std::string text = ReadHostFile(path);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return "";
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(key, raw, &len);
  EVP_PKEY_free(key);
  std::string blob("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  blob.append(reinterpret_cast<const char*>(raw), len);
  return "ssh-ed25519 " + Base64Encode(blob);
}

TEST_P(ForeignKeyTest, ConfiguredKeyFileIsLoaded) {
  const ForeignKey& c = GetParam();
  if (!HaveProgram(c.make[0])) GTEST_SKIP() << "no " << c.make[0] << " command";
  const std::string path = P("KEY");
  std::vector<std::string> make = c.make;
  for (std::string& arg : make) {
    if (arg == "KEY") arg = path;
  }
  CommandResult made = RunTool(make);
  ASSERT_EQ(made.status, 0) << made.err;
  std::filesystem::remove(path + ".pub");  // nothing to lean on but the private key

  Result<Signer> signer = HostKey(P("data"), path);
  ASSERT_TRUE(signer.has_value()) << signer.error().message();
  EXPECT_EQ(signer->Type(), c.type);
  EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL errors left queued";
  EXPECT_FALSE(Exists(P("data"))) << "a configured key must not touch the data folder";

  std::string line = c.ssh_keygen_reads ? SshKeygenPublic(path) : Ed25519LineFromPem(path);
  // ssh-keygen appends the comment; the key is the first two fields.
  std::istringstream fields(line);
  std::string type, base64;
  fields >> type >> base64;
  EXPECT_EQ(signer->AuthorizedKey(), type + " " + base64);
  EXPECT_EQ(signer->Fingerprint(), SshKeygenFingerprint(type + " " + base64));
  // Size and kind as ssh-keygen (and the OpenSSH client's "trust this key?" prompt) name them.
  EXPECT_EQ(SshKeygenListing(type + " " + base64), std::to_string(signer->Bits()) + " " +
                                                       signer->Fingerprint() + " no comment (" +
                                                       signer->KindName() + ")\n");

  // The text handed to libssh is a key file OpenSSH reads as the same key.
  const std::string rewritten = P("rewritten");
  WriteText(rewritten, signer->PrivateKeyText(), 0600);
  EXPECT_EQ(SshKeygenPublic(rewritten), signer->AuthorizedKey() + "\n");
#ifdef TARNWICK_HAVE_LIBSSH
  EXPECT_EQ(ImportIntoLibssh(*signer), signer->Fingerprint());
#endif
}

std::vector<std::string> SshKeygen(std::vector<std::string> options) {
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", "", "-C", "a comment", "-f", "KEY"};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ForeignKeyTest,
    ::testing::Values(
        ForeignKey{"Ed25519OpenSSH", SshKeygen({"-t", "ed25519"}), "ssh-ed25519", true},
        ForeignKey{"Ed25519PKCS8",
                   {"openssl", "genpkey", "-algorithm", "ed25519", "-out", "KEY"},
                   "ssh-ed25519",
                   false},
        ForeignKey{"EcdsaP256OpenSSH", SshKeygen({"-t", "ecdsa", "-b", "256"}),
                   "ecdsa-sha2-nistp256", true},
        ForeignKey{"EcdsaP384SEC1", SshKeygen({"-t", "ecdsa", "-b", "384", "-m", "PEM"}),
                   "ecdsa-sha2-nistp384", true},
        ForeignKey{"EcdsaP521PKCS8", SshKeygen({"-t", "ecdsa", "-b", "521", "-m", "PKCS8"}),
                   "ecdsa-sha2-nistp521", true},
        ForeignKey{"RsaOpenSSH", SshKeygen({"-t", "rsa", "-b", "2048"}), "ssh-rsa", true},
        ForeignKey{"RsaPKCS1", SshKeygen({"-t", "rsa", "-b", "2048", "-m", "PEM"}), "ssh-rsa",
                   true},
        ForeignKey{"RsaPKCS8", SshKeygen({"-t", "rsa", "-b", "2048", "-m", "PKCS8"}), "ssh-rsa",
                   true}),
    [](const ::testing::TestParamInfo<ForeignKey>& info) { return std::string(info.param.name); });

// ---- Broken key files ----

// Offsets in the blob of a key this module writes: magic (15), "none" and "none" (8 each), ""
// (4), the count (4), the public blob (4 + 51), the private section's length (4).
constexpr size_t kPublicKeyLastByte = 15 + 8 + 8 + 4 + 4 + 4 + 51 - 1;
constexpr size_t kFirstCheckByte = kPublicKeyLastByte + 1 + 4;

struct Broken {
  const char* name;
  std::string (*make)(const std::string& good);  // the broken file from a good one
  const char* reason;                            // part of the parser's message
};

std::string FlipByte(const std::string& good, size_t offset) {
  std::string blob = Unarmour(good);
  blob[offset] = static_cast<char>(blob[offset] ^ 0x01);
  return Armour(blob);
}

const Broken kBroken[] = {
    {"Empty", [](const std::string&) { return std::string(); }, "no private key found"},
    {"Text", [](const std::string&) { return std::string("hello\n"); }, "no private key found"},
    {"NoEndLine", [](const std::string& good) { return good.substr(0, good.size() - kEnd.size()); },
     "missing \"-----END OPENSSH PRIVATE KEY-----\""},
    {"NotBase64",
     [](const std::string&) { return std::string(kBegin) + "!!!!\n" + std::string(kEnd); },
     "invalid base64 data"},
    {"CheckNumbersDiffer", [](const std::string& good) { return FlipByte(good, kFirstCheckByte); },
     "check numbers differ"},
    {"PublicKeyChanged", [](const std::string& good) { return FlipByte(good, kPublicKeyLastByte); },
     "the public key does not match the private key"},
    {"PaddingChanged",
     [](const std::string& good) { return FlipByte(good, Unarmour(good).size() - 1); },
     "invalid padding"},
    {"EncryptedOpenSSH",
     [](const std::string& good) {
       std::string blob = Unarmour(good);
       blob.replace(15, 8, std::string("\0\0\0\x04nope", 8));
       return Armour(blob);
     },
     "the key is encrypted; only unencrypted keys are supported"},
    {"BrokenPEM",
     [](const std::string&) {
       return std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
     },
     "invalid private key"},
    {"EncryptedPEM",
     [](const std::string&) {
       return std::string(
           "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n"
           "-----END ENCRYPTED PRIVATE KEY-----\n");
     },
     "the key is encrypted"},
};

void PrintTo(const Broken& c, std::ostream* os) { *os << c.name; }

class BrokenHostKeyTest : public HostKeyTest, public ::testing::WithParamInterface<Broken> {};

TEST_P(BrokenHostKeyTest, IsReportedAndLeftAlone) {
  const std::string broken = GetParam().make(MadeKeyText());
  WriteText(DefaultPath(), broken, 0600);
  Result<Signer> signer = HostKey(P("data"), "");
  ASSERT_FALSE(signer.has_value());
  EXPECT_THAT(signer.error().message(), StartsWith(DefaultPath() + ": "));
  EXPECT_THAT(signer.error().message(), HasSubstr(GetParam().reason));
  EXPECT_EQ(ReadHostFile(DefaultPath()), broken) << "a broken key file was replaced";
  EXPECT_EQ(ModeOf(DefaultPath()), 0600);
  EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL errors left queued";
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenHostKeyTest, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<Broken>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(HostKeyTest, PassphraseProtectedKeyIsRefused) {
  CommandResult made = RunTool(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-C", "", "-f", P("protected")});
  ASSERT_EQ(made.status, 0) << made.err;
  Result<Signer> signer = HostKey(P("data"), P("protected"));
  ASSERT_FALSE(signer.has_value());
  EXPECT_EQ(signer.error().message(),
            P("protected") + ": the key is encrypted; only unencrypted keys are supported");
}

TEST_F(HostKeyTest, EveryProperPrefixOfTheKeyIsRefused) {
  const std::string blob = Unarmour(MadeKeyText());
  ASSERT_TRUE(ParsePrivateKey(Armour(blob)).has_value());
  for (size_t n = 0; n < blob.size(); ++n) {
    EXPECT_FALSE(ParsePrivateKey(Armour(blob.substr(0, n))).has_value()) << "prefix of " << n;
  }
}

// ---- Read failures other than a missing default file ----

TEST_F(HostKeyTest, MissingConfiguredFileIsAnErrorAndIsNotCreated) {
  const std::string path = P("keys/host_key");
  Result<Signer> signer = HostKey(P("data"), path);
  ASSERT_FALSE(signer.has_value());
  EXPECT_EQ(signer.error().message(), "open " + path + ": No such file or directory");
  EXPECT_TRUE(signer.error().Is(ErrorKind::kNotFound));
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(P("keys")));
  EXPECT_FALSE(Exists(P("data")));
}

TEST_F(HostKeyTest, UnreadableDefaultPathIsReturnedUnchanged) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message;
  };
  const Case cases[] = {
      {"key path is a folder", [&] { std::filesystem::create_directories(DefaultPath()); },
       "read " + DefaultPath() + ": Is a directory"},
      {"data folder is a file", [&] { WriteText(P("data"), "x"); },
       "open " + DefaultPath() + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(P("data"));
    c.prepare();
    Result<Signer> signer = HostKey(P("data"), "");
    ASSERT_FALSE(signer.has_value());
    EXPECT_EQ(signer.error().message(), c.message);
  }
  EXPECT_EQ(ReadHostFile(P("data")), "x") << "the file in the data folder's place was touched";
}

}  // namespace
}  // namespace tarnwick::keys::testing
