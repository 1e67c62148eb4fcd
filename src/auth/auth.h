// The account store: checks a user name and password, or public key, against the configured
// accounts, and the bcrypt helpers the rest of the program hashes and checks passwords with.
//
// Thread safety: a Store is read-only once built; any number of threads may call Authenticate
// (or KeyUser) at once. The free functions are safe to call from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "vfs/perms.h"

namespace tarnwick::auth {

// bcrypt accepts costs in this range; plain passwords are hashed at kDefaultCost, which is
// also the lowest cost the dummy hash of a store is made with.
inline constexpr int kMinCost = 4;
inline constexpr int kMaxCost = 31;
inline constexpr int kDefaultCost = 10;
// bcrypt uses at most this many bytes of a password. Longer passwords are refused rather than
// silently cut, so that two passwords sharing their first 72 bytes are never the same password.
inline constexpr size_t kMaxPasswordBytes = 72;

// The text hashed into a store's dummy hash, against which passwords given for unknown names
// are checked. Public so that tests can show it opens no account.
inline constexpr std::string_view kDummyPassword = "tarnwick: no account has this password";
// kDummyPassword hashed at kDefaultCost, made once ahead of time: a store whose hashes are all
// at that cost (the usual case) takes it rather than spend a bcrypt run at every start and every
// change of the accounts. Its salt being known gives nothing away: no account has this password.
inline constexpr std::string_view kDummyHash =
    "$2b$10$kVPJcTV58.5FrP164WBtnOwqr3BxAtgoN1YjS9blyfMTk9nvIkCZy";

// Parses `hash` strictly as a bcrypt hash: "$2a$", "$2b$" or "$2y$", a two-digit cost from 04
// to 31, "$", then 53 characters of the bcrypt base64 alphabet (22 of salt, 31 of digest).
// Returns the cost. The messages never repeat the hash's characters, in case a secret was put
// where a hash belongs.
Result<int> HashCost(std::string_view hash);

// A new "$2b$" hash of `password` at `cost`, with a fresh random salt. Fails for a cost outside
// kMinCost..kMaxCost, a password longer than kMaxPasswordBytes ("password length exceeds 72
// bytes") or one containing a NUL byte (which the C interface would cut the password at).
Result<std::string> HashPassword(std::string_view password, int cost);

// True when `password` matches `hash`: the hash parses (HashCost), the password is hashable
// (see HashPassword) and the recomputed hash equals `hash` in full, compared in constant time.
// Costs one bcrypt computation at the hash's cost whenever the hash and password are well formed.
bool CompareHash(std::string_view hash, std::string_view password);

// An authenticated account. Its bcrypt hash stays inside the store.
struct User {
  std::string Name;
  // The home folder relative to the shared root (UserConfig::HomeDir).
  std::string Home;
  vfs::Perms Perms;
};

// Checks a password against a bcrypt hash; true on a match.
using CompareFunc = std::function<bool(std::string_view hash, std::string_view password)>;

class Store {
 public:
  // The account named exactly `name` (letter case matters) when `password` is its password.
  // Runs one comparison whatever the outcome: against the account's hash, or against the dummy
  // hash for an unknown name, so that an unknown name costs what a wrong password costs.
  std::optional<User> Authenticate(std::string_view name, std::string_view password) const;

  // The account named exactly `name` when `key`, a public key in SSH wire form, is one of its
  // public keys. Keys are public, so no comparison time needs hiding; whether the client holds
  // the private half is the transport's to check.
  std::optional<User> KeyUser(std::string_view name, std::string_view key) const;

  // The number of accounts.
  size_t size() const { return users_.size(); }

 private:
  friend Result<Store> NewStore(const std::vector<config::UserConfig>&, CompareFunc);
  Store() = default;

  struct Account {
    User user;
    std::string hash;
    std::vector<std::string> keys;  // public keys, SSH wire form
  };
  std::map<std::string, Account, std::less<>> users_;
  std::string dummy_;
  CompareFunc compare_;
};

// Builds the store from the configured accounts, in order: the permission words "read",
// "write", "delete" and "list" (exact case; others ignored), the "password_hash" when set (it
// must parse: `account "name": password_hash is not a bcrypt hash: ...`), else the plain
// "password" hashed at kDefaultCost (`account "name": ...` on failure). A later account of the
// same name replaces an earlier one. The dummy hash is made at the highest cost of any
// account's hash, and at least kDefaultCost. The public keys must parse (ParseAuthorizedKey:
// `account "name": public_keys[i]: ...`). `compare` replaces CompareHash (for tests).
Result<Store> NewStore(const std::vector<config::UserConfig>& users,
                       CompareFunc compare = CompareHash);

}  // namespace tarnwick::auth
