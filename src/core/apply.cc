// Configuration changes from the administration page: the page's copy without secrets, and the
// merge that puts the hidden values back before a change is validated, saved and applied.
#include <fmt/format.h>

#include "auth/auth.h"
#include "base/text.h"
#include "core/internal.h"

namespace tarnwick::core {

Result<config::Config> Merge(const config::Config& current, const config::Config& incoming,
                             int bcrypt_cost) {
  config::Config out = incoming.Clone();
  // Not the page's to change.
  out.Admin = current.Admin;
  out.DataDir = current.DataDir;
  out.Tokens = current.Tokens;
  out.Dir = current.Dir;
  if (!out.Security) out.Security = current.Security;
  if (!out.Log) out.Log = current.Log;
  // A missing or null list leaves the current one; [] removes them all.
  if (incoming.Hooks.IsNull()) out.Hooks = current.Hooks;
  if (incoming.Commands.IsNull()) out.Commands = current.Commands;

  for (config::HookConfig& h : out.Hooks) {
    if (h.Secret.empty() && h.HasSecret) {
      // SECURITY: a secret follows only its exact address, so changing the address in the page
      // can never send the old secret to a new receiver.
      for (const config::HookConfig& cur : current.Hooks) {
        if (cur.URL == h.URL) {
          h.Secret = cur.Secret;
          break;
        }
      }
    }
    h.HasSecret = false;
  }

  for (size_t i = 0; i < out.Users.size(); ++i) {
    config::UserConfig& u = out.Users[i];
    std::string password = std::move(u.Password);
    u.Password.clear();
    // SECURITY: a hash sent by the page is never taken, or anyone able to apply a configuration
    // could set an account's hash to one of a password they know without the page showing it.
    u.PasswordHash.clear();
    if (password.empty()) {
      const config::UserConfig* cur = nullptr;
      for (const config::UserConfig& c : current.Users) {
        if (c.Username == u.Username) {
          cur = &c;
          break;
        }
      }
      if (cur == nullptr) {
        return Fail(
            Error(fmt::format("account {} is new and needs a password", Quote(u.Username))));
      }
      if (!cur->PasswordHash.empty()) {
        u.PasswordHash = cur->PasswordHash;
        continue;
      }
      password = cur->Password;  // from a hand-edited file
    }
    auto hashed = auth::HashPassword(password, bcrypt_cost);
    if (!hashed) return Fail(Wrap(fmt::format("users[{}]", i), hashed.error()));
    u.PasswordHash = std::move(*hashed);
  }
  return out;
}

config::Config Manager::View() {
  std::lock_guard lock(impl_->mu);
  config::Config v = impl_->cfg.Clone();
  v.Admin.reset();
  v.DataDir.clear();
  v.Tokens.clear();
  v.Security = impl_->cfg.SecurityOrDefault();
  v.Log = impl_->cfg.LogOrDefault();
  for (config::HookConfig& h : v.Hooks) {
    h.HasSecret = !h.Secret.empty();
    h.Secret.clear();
  }
  for (config::UserConfig& u : v.Users) {
    u.Password.clear();
    u.PasswordHash.clear();
  }
  return v;
}

Error Manager::Apply(const config::Config& incoming) {
  std::lock_guard lock(impl_->mu);
  auto merged = Merge(impl_->cfg, incoming, auth::kDefaultCost);
  if (!merged) return Refusal(merged.error());
  config::Config next = std::move(*merged);
  if (Error e = next.Validate()) return Refusal(e);
  if (Error e = next.Save(impl_->path)) return Wrap("saving configuration", e);

  const bool was_running = impl_->srv != nullptr;
  // A stop failure is not the change's: the servers are stopped either way, and the listeners'
  // own reports are in the log.
  (void)impl_->stop();
  if (!was_running) {
    // A start that failed was a start of the configuration being replaced: its error says
    // nothing about this one, and the status offers a start again.
    std::lock_guard el(impl_->err_mu);
    impl_->lastErr.clear();
  }
  impl_->cfg = std::move(next);
  impl_->reconfigure();
  impl_->log.Info(events::kConfigSaved);
  // A start failure is logged and kept for the status; the change itself has succeeded.
  if (was_running) (void)impl_->start();
  return Error();
}

void Manager::Impl::reconfigure() {
  run = Effective(cfg);
  guard->Configure(run.SecurityOrDefault());
  hooks->Configure(run.Hooks);
  commands->Configure(run.Commands);
  keepLogs();
}

}  // namespace tarnwick::core
