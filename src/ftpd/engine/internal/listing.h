// Texts that describe files: listing lines (LIST, STAT of a path), machine-readable facts (MLSD,
// MLST) and the time stamps of MDTM and MFMT.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "ftpd/engine/engine.h"

namespace tarnwick::ftpd::engine {

// `name` as a listing shows it: every ASCII control character (CR and LF among them) and DEL
// becomes '?', as ls -q does, so that no name can end its line and add lines of its own.
std::string ListingName(std::string_view name);
// "drwxr-xr-x 1 ftp ftp         4096 Jan  2 15:04 name" (the name through ListingName), in UTC,
// without a line end. Entries within about six months of `now` show the time of day, older or
// future ones the year, as ls does; clients parse both.
std::string ListLine(const FileInfo& fi, const Time& now);
// The RFC 3659 facts of an entry followed by a blank ("type=file;size=5;modify=...; "); the
// caller appends the name.
std::string Facts(const FileInfo& fi);
// The fact names that Facts writes, for FEAT and OPTS MLST ("type*;size*;modify*;UNIX.mode*;").
std::string_view FactNames();
// "YYYYMMDDHHMMSS" in UTC.
std::string FormatTimeVal(const Time& t);
// Reads "YYYYMMDDHHMMSS" with optional ".fraction" (UTC). Fails with kInvalidArgument.
Result<Time> ParseTimeVal(std::string_view text);

}  // namespace tarnwick::ftpd::engine
