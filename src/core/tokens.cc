// API tokens: made from the random source, stored only as their SHA-256, recognised in constant
// time.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/fs.h"
#include "base/text.h"
#include "core/internal.h"

namespace tarnwick::core {
namespace {

// Random bytes of a token and of its public id.
constexpr size_t kTokenBytes = 32;
// Gives an id of 8 hex digits. It names a token for listing, revoking and logging; LookupToken
// goes by the hash alone.
constexpr size_t kIDBytes = 4;
// A busy token rewrites the configuration file at most this often.
constexpr Duration kTouchInterval = std::chrono::seconds(60);

// Writes two digits per byte, high half first: 0xa7 gives "a7" and 0x05 gives "05". Leading zeros
// stay, so the length is exactly 2 * n.
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0xf];
  }
  return out;
}

// The buffer holds kTokenBytes, so n must not exceed 32; the calls in NewToken pass 32 and 4.
Result<std::string> RandomHex(size_t n) {
  std::array<unsigned char, kTokenBytes> buf{};
  if (Error e = RandomBytes(buf.data(), n)) return Fail(e);
  return Hex(buf.data(), n);
}

// UTC, whole seconds.
Time Seconds(const Time& t) { return Time::FromUnix(t.Unix()); }

// Equal in a time that depends only on the lengths, never on where the texts differ.
bool SameHash(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides and would run past the end of a shorter one.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// No salt goes in, so equal tokens give equal texts. LookupToken relies on this to hash once and
// compare the result with every record.
std::string HashToken(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return Hex(digest, sizeof digest);
}

Result<NewTokenResult> NewToken(std::string_view label, std::string_view scope,
                                const std::function<Time()>& now) {
  const std::string_view trimmed = TrimSpace(label);
  // The label is checked after trimming, in the form that gets stored. An empty answer means it is
  // valid; otherwise the answer is the reason for the refusal.
  if (std::string why = config::ValidTokenLabel(trimmed); !why.empty()) {
    return Fail(Refusal(std::move(why)));
  }
  if (scope != "read" && scope != "full") {
    return Fail(Refusal("scope must be \"read\" or \"full\""));
  }
  auto secret = RandomHex(kTokenBytes);
  if (!secret) return Fail(secret.error());
  auto id = RandomHex(kIDBytes);
  if (!id) return Fail(id.error());
  NewTokenResult r;
  // 4 prefix characters and 64 digits make 68. The hash below covers this whole text, so a client
  // must present the token with its prefix.
  r.Token = std::string(kTokenPrefix) + *secret;
  r.Record.ID = std::move(*id);
  r.Record.Label = std::string(trimmed);
  r.Record.Hash = HashToken(r.Token);
  r.Record.Scope = std::string(scope);
  r.Record.Created = Seconds(now ? now() : Now());
  return r;
}

TokenInfo InfoOf(const config::TokenConfig& t) {
  return TokenInfo{
      .ID = t.ID, .Label = t.Label, .Scope = t.Scope, .Created = t.Created, .LastUsed = t.LastUsed};
}

std::vector<TokenInfo> Manager::ListTokens() {
  std::lock_guard lock(impl_->mu);
  std::vector<TokenInfo> out;
  out.reserve(impl_->cfg.Tokens.size());
  for (const config::TokenConfig& t : impl_->cfg.Tokens) out.push_back(InfoOf(t));
  return out;
}

Result<Manager::Created> Manager::CreateToken(std::string_view label, std::string_view scope) {
  // Made before mu is taken, so drawing random bytes and hashing hold up no other caller.
  auto made = NewToken(label, scope, impl_->options.Now);
  if (!made) return Fail(made.error());
  std::lock_guard lock(impl_->mu);
  // The change is built on a copy that replaces cfg only after it has been validated and saved. A
  // failure at either step leaves the configuration in memory as it was.
  config::Config next = impl_->cfg.Clone();
  next.Tokens.push_back(made->Record);
  if (Error e = next.Validate()) return Fail(Refusal(e));
  if (Error e = next.Save(impl_->path)) return Fail(Wrap("saving configuration", e));
  // Only cfg is replaced and run is not rebuilt, so tokens have to be read from cfg.
  impl_->cfg = std::move(next);
  const config::TokenConfig& t = made->Record;
  impl_->log.Info(events::kApiTokenCreated, {{std::string(events::attr::kToken), t.Label},
                                             {std::string(events::attr::kID), t.ID},
                                             {std::string(events::attr::kScope), t.Scope}});
  // Hands out the full token, of which the configuration holds only the hash; it cannot be shown
  // again later. Moving Token leaves t valid, since t refers to the separate Record.
  return Created{.Token = std::move(made->Token), .Info = InfoOf(t)};
}

Result<bool> Manager::RevokeToken(std::string_view id) {
  std::lock_guard lock(impl_->mu);
  config::Config next = impl_->cfg.Clone();
  auto it = std::find_if(next.Tokens.begin(), next.Tokens.end(),
                         [&](const config::TokenConfig& t) { return t.ID == id; });
  // An unknown id is not an error, and the file is not written.
  if (it == next.Tokens.end()) return false;
  // Copied because erase invalidates the iterator, while the log record still needs the label and
  // id.
  const config::TokenConfig removed = *it;
  next.Tokens.erase(it);
  if (Error e = next.Save(impl_->path)) return Fail(Wrap("saving configuration", e));
  impl_->cfg = std::move(next);
  impl_->log.Info(events::kApiTokenRevoked, {{std::string(events::attr::kToken), removed.Label},
                                             {std::string(events::attr::kID), removed.ID}});
  return true;
}

std::optional<TokenInfo> Manager::LookupToken(std::string_view token) {
  const std::string hash = HashToken(token);
  std::lock_guard lock(impl_->mu);
  // SECURITY: every stored hash is compared, in full, so the time taken tells nothing about
  // which token (or how much of one) matched.
  const config::TokenConfig* found = nullptr;
  for (const config::TokenConfig& t : impl_->cfg.Tokens) {
    if (SameHash(hash, t.Hash)) found = &t;
  }
  if (found == nullptr) return std::nullopt;
  // found points into cfg.Tokens and is valid only under mu, so the result is copied out before
  // the lock is released.
  return InfoOf(*found);
}

void Manager::TouchToken(std::string_view id) {
  std::lock_guard lock(impl_->mu);
  const Time now = Seconds(impl_->now());
  auto& tokens = impl_->cfg.Tokens;
  auto it = std::find_if(tokens.begin(), tokens.end(),
                         [&](const config::TokenConfig& t) { return t.ID == id; });
  if (it == tokens.end()) return;
  // A token without a recorded use is written at once. After a use recorded at 12:00:00, one at
  // 12:00:59 is skipped and one at 12:01:00 is saved.
  if (it->LastUsed && now < it->LastUsed->Add(kTouchInterval)) return;
  // The one change made in place: readers of cfg all hold mu.
  it->LastUsed = now;
  // LastUsed keeps its new value when saving fails, so the next attempt, and the next warning,
  // waits for the interval too instead of coming with every request.
  if (Error e = impl_->cfg.Save(impl_->path)) {
    impl_->log.Warn(events::kApiTokenSaveFailed, {ErrorAttr(e)});
  }
}

void WriteJSON(JsonWriter& w, const TokenInfo& t) {
  w.BeginObject();
  w.Key("id");
  w.String(t.ID);
  w.Key("label");
  w.String(t.Label);
  w.Key("scope");
  w.String(t.Scope);
  w.Key("created");
  w.Time(t.Created);
  if (t.LastUsed) {
    w.Key("last_used");
    w.Time(*t.LastUsed);
  }
  w.EndObject();
}

}  // namespace tarnwick::core
