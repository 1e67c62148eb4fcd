#include "auth/auth.h"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/ssh_key.h"
#include "base/text.h"

namespace tarnwick::auth {
namespace {

// "$2b$10$" followed by 22 characters of salt and 31 of digest.
constexpr size_t kPrefixLen = 4;
constexpr size_t kSettingLen = 7;
constexpr size_t kEncodedLen = 53;
constexpr size_t kHashLen = kSettingLen + kEncodedLen;

bool IsBcryptBase64(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

Error CheckPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return Error(ErrorKind::kInvalidArgument, "password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    return Error(ErrorKind::kInvalidArgument, "password contains a NUL byte");
  }
  return Error();
}

// struct crypt_data is 32 KiB: on the heap, so that connection threads with small stacks can
// check passwords. It is wiped afterwards because it holds a copy of the password.
class CryptData {
 public:
  CryptData() : data_(std::make_unique<crypt_data>()) {}
  ~CryptData() { OPENSSL_cleanse(data_.get(), sizeof(crypt_data)); }
  CryptData(const CryptData&) = delete;
  CryptData& operator=(const CryptData&) = delete;

  // crypt_rn with `setting` (a salt or a whole hash); nullptr on failure with errno set. The
  // result lives in this object.
  const char* Run(std::string_view password, const std::string& setting) {
    std::string phrase(password);  // crypt_rn wants it NUL-terminated
    const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data_.get(), sizeof(crypt_data));
    OPENSSL_cleanse(phrase.data(), phrase.size());
    return out;
  }

 private:
  std::unique_ptr<crypt_data> data_;
};

}  // namespace

Result<int> HashCost(std::string_view hash) {
  std::string_view p = hash.substr(0, kPrefixLen);
  if (p != "$2a$" && p != "$2b$" && p != "$2y$") {
    return Fail(Error(ErrorKind::kInvalidArgument, "prefix is not $2a$, $2b$ or $2y$"));
  }
  if (hash.size() < kSettingLen || hash[4] < '0' || hash[4] > '9' || hash[5] < '0' ||
      hash[5] > '9') {
    return Fail(Error(ErrorKind::kInvalidArgument, "cost is not two decimal digits"));
  }
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < kMinCost || cost > kMaxCost) {
    return Fail(
        Error(ErrorKind::kInvalidArgument,
              fmt::format("cost {} is outside the range {} to {}", cost, kMinCost, kMaxCost)));
  }
  if (hash[6] != '$') {
    return Fail(Error(ErrorKind::kInvalidArgument, "no \"$\" after the cost"));
  }
  if (hash.size() != kHashLen) {
    return Fail(Error(ErrorKind::kInvalidArgument,
                      fmt::format("salt and digest are {} characters long, want {}",
                                  hash.size() - kSettingLen, kEncodedLen)));
  }
  for (char c : hash.substr(kSettingLen)) {
    if (!IsBcryptBase64(c)) {
      return Fail(Error(ErrorKind::kInvalidArgument,
                        "salt or digest has a character outside the bcrypt alphabet"));
    }
  }
  return cost;
}

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (cost < kMinCost || cost > kMaxCost) {
    return Fail(
        Error(ErrorKind::kInvalidArgument,
              fmt::format("cost {} is outside the range {} to {}", cost, kMinCost, kMaxCost)));
  }
  if (Error e = CheckPassword(password)) return Fail(e);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt draws the salt from the operating system.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) ==
      nullptr) {
    return Fail(Errno("bcrypt salt"));
  }
  CryptData data;
  const char* out = data.Run(password, salt);
  if (out == nullptr) return Fail(Errno("bcrypt"));
  std::string hash(out);
  // A hash we cannot read back would lock the account out; refuse it now instead.
  if (auto parsed = HashCost(hash); !parsed) return Fail(Wrap("bcrypt", parsed.error()));
  return hash;
}

bool CompareHash(std::string_view hash, std::string_view password) {
  if (!HashCost(hash) || CheckPassword(password)) return false;
  CryptData data;
  const char* out = data.Run(password, std::string(hash));
  // Only a whole, equal output proves the password: libxcrypt also answers for a setting that
  // holds just the salt.
  if (out == nullptr || std::strlen(out) != hash.size()) return false;
  return CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
}

std::optional<User> Store::Authenticate(std::string_view name, std::string_view password) const {
  auto it = users_.find(name);
  const bool found = it != users_.end();
  // The comparison runs for unknown names too, so that the time taken does not tell which
  // names exist.
  const bool match = compare_(found ? it->second.hash : dummy_, password);
  if (!found || !match) return std::nullopt;
  return it->second.user;
}

std::optional<User> Store::KeyUser(std::string_view name, std::string_view key) const {
  auto it = users_.find(name);
  if (it == users_.end()) return std::nullopt;
  for (const std::string& blob : it->second.keys) {
    if (blob == key) return it->second.user;
  }
  return std::nullopt;
}

Result<Store> NewStore(const std::vector<config::UserConfig>& users, CompareFunc compare) {
  Store store;
  store.compare_ = compare ? std::move(compare) : CompareFunc(CompareHash);
  int highest = kDefaultCost;
  for (const config::UserConfig& uc : users) {
    Store::Account account;
    account.user.Name = uc.Username;
    account.user.Home = uc.HomeDir();
    for (const std::string& word : uc.Permissions) {
      if (word == "read") account.user.Perms.Read = true;
      if (word == "write") account.user.Perms.Write = true;
      if (word == "delete") account.user.Perms.Delete = true;
      if (word == "list") account.user.Perms.List = true;
    }
    if (!uc.PasswordHash.empty()) {
      auto cost = HashCost(uc.PasswordHash);
      if (!cost) {
        return Fail(
            Wrap(fmt::format("account {}: password_hash is not a bcrypt hash", Quote(uc.Username)),
                 cost.error()));
      }
      account.hash = uc.PasswordHash;
      if (*cost > highest) highest = *cost;
    } else {
      auto hash = HashPassword(uc.Password, kDefaultCost);
      if (!hash) return Fail(Wrap(fmt::format("account {}", Quote(uc.Username)), hash.error()));
      account.hash = std::move(*hash);
    }
    for (size_t i = 0; i < uc.PublicKeys.size(); ++i) {
      auto key = ParseAuthorizedKey(uc.PublicKeys[i]);
      if (!key) {
        return Fail(
            Wrap(fmt::format("account {}: public_keys[{}]", Quote(uc.Username), i), key.error()));
      }
      account.keys.push_back(std::move(key->Blob));
    }
    store.users_.insert_or_assign(uc.Username, std::move(account));
  }
  if (highest == kDefaultCost) {
    store.dummy_ = std::string(kDummyHash);
  } else {
    auto dummy = HashPassword(kDummyPassword, highest);
    if (!dummy) return Fail(dummy.error());
    store.dummy_ = std::move(*dummy);
  }
  return store;
}

}  // namespace tarnwick::auth
