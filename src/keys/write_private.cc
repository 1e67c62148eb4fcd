#include "base/fs.h"
#include "keys/internal.h"

namespace tarnwick::keys {

Error WritePrivate(const std::string& path, std::string_view bytes) {
  if (Error e = MkdirAll(DirName(path), kPrivateDirMode)) return e;
  return WriteFileAtomic(path, bytes, kPrivateMode);
}

}  // namespace tarnwick::keys
