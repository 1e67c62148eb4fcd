/*
 * Writes log lines through a JSON handler into a pipe and compares them, with the time cut out, to
 * the exact text expected; a second test checks which kind and text a Value takes from each C++
 * type. The pipe is drained only after the last log call, so a test logs first and then calls Take
 * once.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"

namespace tarnwick {
namespace {

// Captures what a JSON-line handler writes, through a pipe.
class Capture {
 public:
  Capture() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_.Reset(fds[0]);
    write_.Reset(fds[1]);
  }
  int fd() const { return write_.get(); }
  std::string Take() {
    // Closing the write end lets read return 0 after the last byte; while it stayed open, the loop
    // below would block on the empty pipe. The descriptor from fd() must not be used after this.
    write_.Reset();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  UniqueFd read_, write_;
};

// The line without its time, which changes from run to run.
std::string WithoutTime(const std::string& line) {
  const auto start = line.find("\"time\":\"");
  // The 8 skips the key and the quote that opens the value, so the search finds the quote and
  // comma that end the time.
  const auto end = line.find("\",", start + 8);
  return line.substr(0, start) + line.substr(end + 2);
}

TEST(LogTest, JsonLinesWithAttributesAndGroups) {
  Capture cap;
  Logger log(NewJsonLineHandler(cap.fd()));
  log.Debug("hidden");
  log.Info("plain");
  log.With({{"proto", "sftp"}, {"remote", "127.0.0.1:5"}})
      .Warn("upload", {{"bytes", int64_t{12}}, {"ok", true}, {"took", std::chrono::milliseconds(3)}});
  log.WithGroup("g").Info("empty-group");
  log.WithGroup("g").With({{"a", 1}}).WithGroup("h").Error("nested", {{"b", "x<y"}});
  // An attribute bound before the group stays at the top level, so u lands beside msg while c goes
  // inside g.
  log.With({{"u", uint64_t{7}}}).WithGroup("g").Info("late", {{"c", 1.5}});
  const std::string out = cap.Take();
  std::vector<std::string> lines;
  for (size_t p = 0, q; (q = out.find('\n', p)) != std::string::npos; p = q + 1) {
    lines.push_back(WithoutTime(out.substr(p, q - p)));
  }
  const std::vector<std::string> want = {
      R"({"level":"INFO","msg":"plain"})",
      R"({"level":"WARN","msg":"upload","proto":"sftp","remote":"127.0.0.1:5","bytes":12,"ok":true,"took":3000000})",
      R"({"level":"INFO","msg":"empty-group"})",
      R"({"level":"ERROR","msg":"nested","g":{"a":1,"h":{"b":"x<y"}}})",
      R"({"level":"INFO","msg":"late","u":7,"g":{"c":1.5}})",
  };
  EXPECT_EQ(lines, want);
  // The time has exactly three fractional digits and a zone.
  const auto t = out.substr(9, out.find('"', 9) - 9);
  // The shortest form is 24 characters: 19 up to the seconds, a point, three digits and Z.
  ASSERT_GE(t.size(), 24u) << t;
  EXPECT_EQ(t[19], '.');
  EXPECT_TRUE(t.ends_with('Z') || t[t.size() - 6] == '+' || t[t.size() - 6] == '-') << t;
}

TEST(LogTest, ValueKindsAndText) {
  struct Case {
    Value v;
    Value::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {Value("s"), Value::Kind::kString, "s"},
      {Value(-3), Value::Kind::kInt, "-3"},
      {Value(size_t{3}), Value::Kind::kUint, "3"},
      {Value(true), Value::Kind::kBool, "true"},
      {Value(std::chrono::milliseconds(1500)), Value::Kind::kDuration, "1.5s"},
      {Value(std::chrono::seconds(3723)), Value::Kind::kDuration, "1h2m3s"},
      {Value(JsonNumber{"12345678901234567890123"}), Value::Kind::kNumber,
       "12345678901234567890123"},
      {Value(Error("boom")), Value::Kind::kString, "boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.kind(), c.kind) << c.text;
    EXPECT_EQ(c.v.Text(), c.text);
  }
}

}  // namespace
}  // namespace tarnwick
