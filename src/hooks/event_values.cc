// What a command run receives from its entry: event values, arguments, environment; and the
// capture of its output.
#include <algorithm>

#include "base/events.h"
#include "base/log.h"
#include "base/net.h"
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

// Text without '=' counts as a name in full, because substr accepts npos as its length.
std::string_view EnvName(std::string_view assignment) {
  return assignment.substr(0, assignment.find('='));
}

}  // namespace

// Sorted for the binary search in Wants, and without duplicates: {"b", " a ", "a"} becomes {"a",
// "b"}.
std::vector<std::string> EventSet(std::span<const std::string> events) {
  std::vector<std::string> set;
  set.reserve(events.size());
  for (const std::string& e : events) set.emplace_back(TrimSpace(e));
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

// The order of the values must match kEventKeys, because EnvOf and ExpandArgs pair the two by
// index.
EventValues EventValuesOf(const logbuf::Entry& entry) {
  const std::string remote = AttrText(entry, events::attr::kRemote);
  // "host:2022" yields "host"; text that does not split is used whole as the host value.
  const auto host_port = SplitHostPort(remote);
  EventValues v = {
      entry.Event,
      AttrText(entry, events::attr::kUser),
      host_port ? host_port->host : remote,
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

std::vector<std::string> EnvOf(const EventValues& values) {
  std::vector<std::string> env;
  env.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // A value the entry lacks still gives a variable, set to the empty text, so a program does not
    // see an inherited one of that name.
    env.push_back("TARNWICK_" + ToUpperASCII(kEventKeys[i]) + "=" + values[i]);
  }
  return env;
}

std::vector<std::string> ExpandArgs(std::span<const std::string> args, const EventValues& values) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& arg : args) {
    // Only a whole argument is a placeholder: "{path}" is replaced, while "--file={path}", "{}"
    // and unknown keys stay as written. The value goes in as one argument, spaces included, and is
    // not expanded again.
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
    // Whole names are compared, so TARNWICK_PATH does not push out PATH.
    const std::string_view name = EnvName(var);
    const bool replaced = std::any_of(own.begin(), own.end(),
                                      [&](const std::string& o) { return EnvName(o) == name; });
    if (!replaced) env.push_back(var);
  }
  env.insert(env.end(), own.begin(), own.end());
  return env;
}

size_t Capture::Write(std::string_view bytes) {
  // Cannot wrap below zero, since the append never takes more than the room left. With room for 10
  // bytes, a write of 25 keeps 10 and returns 25, so the caller sees no short write.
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
    // A genuine U+FFFD in the output takes three bytes and is kept; size 1 marks a byte that does
    // not decode. A run of such bytes gives a single '?': 'a', 0xFF, 0xFE, 'b' becomes "a?b".
    const bool bad = r == kReplacementChar && size == 1;
    if (bad && !in_bad_run) out += '?';
    if (!bad) out.append(kept.substr(i, size));
    in_bad_run = bad;
    i += size;
  }
  // Trimmed after the cut to n bytes. Output of nothing but white space ends up empty, and run
  // then leaves the attribute out.
  return std::string(TrimSpace(out));
}

}  // namespace tarnwick::hooks
