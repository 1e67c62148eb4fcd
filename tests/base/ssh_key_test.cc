/*
 * Parses public key lines and checks type, size, fingerprint and comment, or the exact message of
 * a refusal. Good keys come from a table of known keys with their expected values. Malformed ones
 * are built by LineOf, which packs arbitrary fields into a blob, and by Modulus, which makes an
 * RSA modulus of an exact bit length. Such keys only have the right shape; no private key belongs
 * to them.
 */
#include "base/ssh_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ssh_keys.h"

namespace tarnwick {
namespace {

using testutil::KnownKey;

// A key line of `type` whose blob is made of `fields`, each put as an SSH string.
std::string LineOf(std::string_view type, const std::vector<std::string>& fields) {
  // The type is written only in front of the blob. A caller that wants a consistent key passes it
  // again as the first field, because the blob carries its own copy.
  std::string blob;
  for (const auto& f : fields) PutString(blob, f);
  return std::string(type) + " " + Base64Encode(blob);
}

// An RSA modulus of `bits` bits (top bit set), as an mpint.
std::string Modulus(int bits) {
  // The byte count is rounded up, and the first byte then gets only the top bit. For 2047 bits
  // that is 256 bytes starting with 0x40, for 2048 also 256 bytes but starting with 0x80, and for
  // 16385 it is 2049 bytes starting with 0x01. A parser that counted whole bytes would miss the
  // first limit.
  std::string n(static_cast<size_t>((bits + 7) / 8), '\x55');
  n[0] = static_cast<char>(1 << ((bits - 1) % 8));
  // An mpint whose first bit is set counts as negative, so a 2048-bit modulus needs the zero byte
  // in front. It must not count towards the size.
  return std::string(1, '\0') + n;
}

TEST(AuthorizedKeyTest, ReadsEveryAcceptedTypeAsOpenSshDoes) {
  for (const KnownKey& k : {testutil::kEd25519Key, testutil::kEcdsa256Key, testutil::kEcdsa384Key,
                            testutil::kEcdsa521Key, testutil::kRsa2048Key}) {
    auto key = ParseAuthorizedKey(k.line);
    ASSERT_TRUE(key) << k.type << ": " << key.error().message();
    EXPECT_EQ(key->Type, k.type);
    EXPECT_EQ(key->Bits, k.bits) << k.type;
    EXPECT_EQ(key->Fingerprint(), k.fingerprint);
    EXPECT_EQ(key->Comment, k.comment);
    // The blob is the base64 of the line.
    const std::string_view line = k.line;
    // The data lies between the first and second space, so this relies on each known line having a
    // comment.
    const size_t from = line.find(' ') + 1;
    EXPECT_EQ(Base64Encode(key->Blob), line.substr(from, line.find(' ', from) - from));
  }
}

TEST(AuthorizedKeyTest, WhiteSpaceAndComments) {
  const std::string_view line = testutil::kEd25519Key.line;
  // Cutting at the last space removes the comment, which works as long as the known key's comment
  // is a single word.
  const std::string bare(line.substr(0, line.rfind(' ')));
  const std::string data = bare.substr(bare.find(' ') + 1);
  struct Case {
    std::string line;
    std::string comment;
  };
  // Tabs separate the parts as well as spaces do. White space around the line and at the end of
  // the comment goes, but the two spaces inside "my  laptop" must survive.
  const std::vector<Case> cases = {
      {bare, ""},
      {"  " + bare + "  \r\n", ""},
      {"ssh-ed25519\t" + data + "\tmy  laptop key ", "my  laptop key"},
      {bare + " user@host with spaces", "user@host with spaces"},
  };
  for (const Case& c : cases) {
    auto key = ParseAuthorizedKey(c.line);
    ASSERT_TRUE(key) << c.line << ": " << key.error().message();
    EXPECT_EQ(key->Comment, c.comment) << c.line;
    // The fingerprint depends on the key data alone, so spacing and comment must not change it.
    EXPECT_EQ(key->Fingerprint(), testutil::kEd25519Key.fingerprint);
  }
}

TEST(AuthorizedKeyTest, Refusals) {
  const std::string ed(testutil::kEd25519Key.line);
  // 12 is the length of "ssh-ed25519" and its space; the 20 below is the same for
  // "ecdsa-sha2-nistp256".
  const std::string ed_data = ed.substr(12, ed.find(' ', 12) - 12);
  const std::string ec(testutil::kEcdsa256Key.line);
  const std::string ec_data = ec.substr(20, ec.find(' ', 20) - 20);
  // The length is given because the literal contains a zero byte, at which a plain C string would
  // end.
  const std::string e65537("\x01\x00\x01", 3);
  // 0x04 marks an uncompressed point, followed by 32 bytes each for x and y. The length is right
  // for nistp256, so only a check of the curve equation can refuse it.
  const std::string point_off_curve = "\x04" + std::string(64, '\x01');
  const std::string not_valid = "the key data is not valid";
  struct Case {
    std::string line;
    std::string want;
  };
  // The cut-short case drops four base64 characters, which are three bytes. The text still
  // decodes, but the blob then announces a 32-byte key and holds 29, so the inner lengths must be
  // checked too.
  const std::vector<Case> cases = {
      {"", "must not be empty"},
      {" \t ", "must not be empty"},
      {ed + "\n" + ed, "must be a single line without control characters"},
      {ed + "\x7f", "must be a single line without control characters"},
      {std::string(testutil::kDsaKey.line),
       R"(key type "ssh-dss" is not accepted; use Ed25519, ECDSA or RSA)"},
      {"ssh-ed25519-cert-v01@openssh.com " + ed_data,
       R"(key type "ssh-ed25519-cert-v01@openssh.com" is not accepted; use Ed25519, ECDSA or RSA)"},
      {"sk-ssh-ed25519@openssh.com " + ed_data,
       R"(key type "sk-ssh-ed25519@openssh.com" is not accepted; use Ed25519, ECDSA or RSA)"},
      {R"(from="10.0.0.1" )" + ed,
       "options in front of the key (such as from= or command=) are not supported; give the key "
       "alone"},
      {"no-pty,no-agent-forwarding " + ed,
       "options in front of the key (such as from= or command=) are not supported; give the key "
       "alone"},
      {R"(command="rsync --server" )" + ed,
       "options in front of the key (such as from= or command=) are not supported; give the key "
       "alone"},
      {"hello world", R"(not a public key line like "ssh-ed25519 AAAA... comment")"},
      {"AAAAC3NzaC1lZDI1NTE5AAAAIOrfAhMs4ibhqvjsZc282reSGXB61RohIfBfv2kAcbOE",
       R"(not a public key line like "ssh-ed25519 AAAA... comment")"},
      {"ssh-ed25519", not_valid},
      {"ssh-ed25519 not*base64", not_valid},
      {"ssh-ed25519 " + ed_data.substr(0, ed_data.size() - 4), not_valid},  // cut short
      {"ssh-ed25519 " + ec_data, not_valid},                                // another type's data
      {LineOf("ssh-ed25519", {"ssh-ed25519", std::string(31, 'k')}), not_valid},
      {LineOf("ssh-ed25519", {"ssh-ed25519", std::string(32, 'k'), "more"}), not_valid},
      {LineOf("ecdsa-sha2-nistp256", {"ecdsa-sha2-nistp256", "nistp256", point_off_curve}),
       not_valid},
      {LineOf("ecdsa-sha2-nistp384", {"ecdsa-sha2-nistp384", "nistp256", point_off_curve}),
       not_valid},
      {std::string(testutil::kRsa1024Key.line),
       "an RSA key of 1024 bits is too short; at least 2048 are needed"},
      {LineOf("ssh-rsa", {"ssh-rsa", e65537, Modulus(2047)}),
       "an RSA key of 2047 bits is too short; at least 2048 are needed"},
      {LineOf("ssh-rsa", {"ssh-rsa", e65537, Modulus(16385)}),
       "an RSA key of 16385 bits is too long; at most 16384 are allowed"},
      {LineOf("ssh-rsa", {"ssh-rsa", "\x01", Modulus(2048)}), not_valid},  // exponent 1
      {LineOf("ssh-rsa", {"ssh-rsa", "\x01\x00\x01", "\x80" + Modulus(2048)}), not_valid},
  };
  for (const Case& c : cases) {
    auto key = ParseAuthorizedKey(c.line);
    ASSERT_FALSE(key) << c.line;
    EXPECT_EQ(key.error().message(), c.want) << c.line;
    EXPECT_TRUE(key.error().Is(ErrorKind::kInvalidArgument));
  }
  // The edges of the RSA sizes are accepted.
  for (int bits : {kMinRSABits, kMaxRSABits}) {
    auto key = ParseAuthorizedKey(LineOf("ssh-rsa", {"ssh-rsa", e65537, Modulus(bits)}));
    ASSERT_TRUE(key) << bits << ": " << key.error().message();
    EXPECT_EQ(key->Bits, bits);
  }
}

}  // namespace
}  // namespace tarnwick
