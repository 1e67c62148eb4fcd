// What a command run receives from its entry: event values, arguments, environment; and the
// capture of its output.
#include <algorithm>

#include "base/events.h"
#include "base/log.h"
#include "base/text.h"
#include "hooks/internal.h"

namespace tarnwick::hooks {
namespace {

// The plain text of an attribute; missing or null gives the empty text.
std::string AttrText(const logbuf::Entry& entry, std::string_view key) {
  const Value* v = entry.Attrs.Find(key);
  if (v == nullptr || v->kind() == Value::Kind::kNull) return "";
  return v->Text();
}

std::string_view EnvName(std::string_view assignment) {
  return assignment.substr(0, assignment.find('='));
}

}  // namespace

std::vector<std::string> EventSet(std::span<const std::string> events) {
  std::vector<std::string> set;
  set.reserve(events.size());
  for (const std::string& e : events) set.emplace_back(TrimSpace(e));
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

std::optional<std::string_view> HostOfHostPort(std::string_view s) {
  // The rules of Go's net.SplitHostPort, which produced these texts' counterparts elsewhere.
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // no port
  std::string_view host;
  size_t open_from = 0;
  size_t close_from = 0;
  if (s.front() == '[') {
    const size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = s.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // a bare IPv6 address
  }
  if (s.find('[', open_from) != std::string_view::npos) return std::nullopt;
  if (s.find(']', close_from) != std::string_view::npos) return std::nullopt;
  return host;
}

EventValues eventValues(const logbuf::Entry& entry) {
  const std::string remote = AttrText(entry, events::attr::kRemote);
  EventValues v = {
      entry.Event,
      AttrText(entry, events::attr::kUser),
      std::string(HostOfHostPort(remote).value_or(remote)),
      remote,
      AttrText(entry, events::attr::kPath),
      AttrText(entry, events::attr::kTarget),
      AttrText(entry, events::attr::kProto),
      AttrText(entry, events::attr::kBytes),
      AttrText(entry, events::attr::kReason),
      AttrText(entry, events::attr::kError),
      FormatRFC3339(Time::FromUnix(entry.Time.Unix())),  // UTC, whole seconds
      std::to_string(entry.ID),
  };
  // A NUL cannot pass through an argument or an environment variable.
  for (std::string& s : v) std::erase(s, '\0');
  return v;
}

std::vector<std::string> envOf(const EventValues& values) {
  std::vector<std::string> env;
  env.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    std::string name = "TARNWICK_";
    for (char c : kEventKeys[i]) name += static_cast<char>(c - 'a' + 'A');
    env.push_back(name + "=" + values[i]);
  }
  return env;
}

std::vector<std::string> ExpandArgs(std::span<const std::string> args, const EventValues& values) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& arg : args) {
    if (arg.size() > 2 && arg.front() == '{' && arg.back() == '}') {
      const std::string_view key = std::string_view(arg).substr(1, arg.size() - 2);
      const auto it = std::find(kEventKeys.begin(), kEventKeys.end(), key);
      if (it != kEventKeys.end()) {
        out.push_back(values[static_cast<size_t>(it - kEventKeys.begin())]);
        continue;
      }
    }
    out.push_back(arg);
  }
  return out;
}

std::vector<std::string> MergeEnv(std::span<const std::string> inherited,
                                  std::span<const std::string> own) {
  // Removed rather than shadowed: getenv returns the first of two equal names.
  std::vector<std::string> env;
  env.reserve(inherited.size() + own.size());
  for (const std::string& var : inherited) {
    const std::string_view name = EnvName(var);
    const bool replaced = std::any_of(own.begin(), own.end(),
                                      [&](const std::string& o) { return EnvName(o) == name; });
    if (!replaced) env.push_back(var);
  }
  env.insert(env.end(), own.begin(), own.end());
  return env;
}

size_t Capture::Write(std::string_view bytes) {
  const size_t room = kMax - buf_.size();
  buf_.append(bytes.substr(0, std::min(room, bytes.size())));
  return bytes.size();
}

std::string Capture::text(size_t n) const {
  const std::string_view kept = std::string_view(buf_).substr(0, n);
  std::string out;
  out.reserve(kept.size());
  bool in_bad_run = false;
  for (size_t i = 0; i < kept.size();) {
    size_t size = 0;
    const char32_t r = DecodeRune(kept.substr(i), size);
    const bool bad = r == kReplacementChar && size == 1;
    if (bad && !in_bad_run) out += '?';
    if (!bad) out.append(kept.substr(i, size));
    in_bad_run = bad;
    i += size;
  }
  return std::string(TrimSpace(out));
}

}  // namespace tarnwick::hooks
