// An account's permission set and the interface through which a file system reports traffic.
#pragma once

#include <cstdint>

namespace tarnwick::vfs {

// The four permissions of an account, granted by the words "read", "write", "delete", "list".
struct Perms {
  bool Read = false;
  bool Write = false;
  bool Delete = false;
  bool List = false;

  friend bool operator==(const Perms&, const Perms&) = default;
};

// Receives the traffic of one client. Implementations must accept concurrent calls.
class Meter {
 public:
  virtual ~Meter() = default;
  virtual void Downloaded(int64_t bytes) = 0;
  // One file was transferred completely (a clean close of an upload or download).
  virtual void FileDone() = 0;
  virtual void Uploaded(int64_t bytes) = 0;
};

}  // namespace tarnwick::vfs
