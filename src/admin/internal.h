// Private parts of the administration handler, shared by its files and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.h"
#include "base/json.h"
#include "base/time.h"

namespace tarnwick::admin {

// ---- JSON answers ----------------------------------------------------------------------------

// `status` with Content-Type "application/json" and the body `json` plus a newline.
void WriteJSONBody(Response& res, int status, std::string json);
// Builds the body with a JsonWriter (<, > and & escaped) and answers it.
void WriteJSON(Response& res, int status, const std::function<void(JsonWriter&)>& write);
// {"error": message}.
void WriteError(Response& res, int status, std::string_view message);

// The one place where an error becomes an HTTP answer: a refusal marked "invalid configuration"
// is the caller's fault (400, with the marker taken off so that only the reason shows); anything
// else is ours (500, with the full text).
int StatusFor(const Error& e);
std::string MessageFor(const Error& e);
void WriteFailure(Response& res, const Error& e);

// The request's body as one JSON value, or false after answering 400 "request body: ...".
// Anything after the first value is not read.
std::optional<JsonValue> ReadBody(const Request& req, Response& res);
// The body decoded strictly into the listed fields (unknown keys refused).
bool ReadJSON(const Request& req, Response& res, std::span<const JsonField> fields);
inline bool ReadJSON(const Request& req, Response& res, std::initializer_list<JsonField> fields) {
  return ReadJSON(req, res, std::span<const JsonField>(fields.begin(), fields.size()));
}

// ---- Small parsers ---------------------------------------------------------------------------

// The media type of a Content-Type value, lower case, or empty when the value does not parse
// (parameters must be name=value with a token or a quoted string).
std::string MediaType(std::string_view content_type);
// The first value of `name` in a URL query ("a=1&b=2"), decoded; nullopt when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);
// %XX decoding; nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);
// The value of the first cookie called `name` in the request's Cookie headers.
std::optional<std::string> CookieValue(const Request& req, std::string_view name);
// The token of an "Authorization: Bearer <token>" value (scheme case ignored, white space around
// the token removed), or empty.
std::string BearerToken(std::string_view authorization);
// The peer's address without its port; empty when it has no port.
std::string RemoteHost(std::string_view remote);
// Lower-case hexadecimal.
std::string Hex(std::span<const unsigned char> bytes);

// ---- The activity log as CSV -----------------------------------------------------------------

// The eleven column names: time, level, event, the seven attribute columns, other.
extern const std::vector<std::string_view> kCSVHead;
// A cell that a spreadsheet would read as a formula gets a single quote in front.
std::string InertCell(std::string_view cell);
// One record: cells quoted as RFC 4180 asks, joined by commas, ended by a line feed.
void AppendCSVRecord(std::string& out, std::span<const std::string> cells);
// The eleven cells of one entry (before InertCell).
std::vector<std::string> EntryCells(const logbuf::Entry& e);
// The record of one entry, made inert and quoted: the same bytes as AppendCSVRecord of the
// InertCell of each of EntryCells(e), without building the cells. `scratch` is working space
// the caller keeps from one entry to the next.
void AppendEntryRecord(std::string& out, const logbuf::Entry& e, std::string& scratch);
// "tarnwick-log-YYYYMMDD-HHMMSS.csv" in the zone of `now`.
std::string LogFileName(const Time& now);

// Receives the CSV in pieces; an error ends the export.
using CSVSink = std::function<Error(std::string_view piece)>;
// The head and every entry the buffer's Each visits (the saved log when there is one), through a
// 4096-byte buffer flushed at the end. A null buffer gives the head alone.
Error WriteCSV(const logbuf::Buffer* logs, const CSVSink& sink);
// Creates or empties `path` (0666 before the umask) and writes the CSV into it. A writing error
// is returned after closing (the partial file stays); else the error of closing.
Error WriteCSVFile(const logbuf::Buffer* logs, const std::string& path);

// ---- The page's files ------------------------------------------------------------------------

struct EmbeddedFile {
  std::string_view name;  // path below ui/, "/" between folders
  std::string_view data;
};
// Every file of the ui folder, embedded when the program was built (generated source).
std::span<const EmbeddedFile> UIFiles();
// The Content-Type for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view name);
// Answers GET or HEAD of a page file: "/" is "index.html"; an unknown file is 404.
void ServeFile(const Request& req, Response& res);

}  // namespace tarnwick::admin
