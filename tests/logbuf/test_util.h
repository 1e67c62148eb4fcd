// Helpers shared by the activity buffer's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "logbuf/logbuf.h"

namespace tarnwick::logbuf::testutil {

inline std::vector<uint64_t> IDs(const std::vector<Entry>& entries) {
  std::vector<uint64_t> ids;
  for (const Entry& e : entries) ids.push_back(e.ID);
  return ids;
}

// first, first + 1, ..., last.
inline std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> ids;
  for (uint64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// The IDs Each visits; a failing visit fails the test.
inline std::vector<uint64_t> EachIDs(const Buffer& buf) {
  std::vector<uint64_t> ids;
  Error err = buf.Each([&](const Entry& e) {
    ids.push_back(e.ID);
    return Error();
  });
  EXPECT_FALSE(err) << err.message();
  return ids;
}

}  // namespace tarnwick::logbuf::testutil
