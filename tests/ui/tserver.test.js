"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { i18n, vi } = require("./load.js");

const l = i18n.createLang({ dicts: { vi }, language: "vi-VN" });

// Server messages as the API sends them, and what the Vietnamese page shows.
const CASES = [
  // exact messages
  ["sign in first", "hãy đăng nhập trước"],
  ["wrong password", "sai mật khẩu"],
  ["too many wrong passwords; try again in a minute", "sai mật khẩu quá nhiều lần; hãy thử lại sau một phút"],
  ["no such session; it may have ended already", "không có phiên này; có thể phiên đã kết thúc"],
  ["give the token a label", "hãy đặt nhãn cho mã"],
  ["too many connections from this address", "quá nhiều kết nối từ địa chỉ này"],
  ["queue is full", "hàng đợi đã đầy"],
  // one line per pattern, in the order of the list
  ['account "<b>ann</b>" is new and needs a password', 'tài khoản "<b>ann</b>" là tài khoản mới và cần mật khẩu'],
  ['scope must be "read" or "full"', 'phạm vi phải là "read" hoặc "full"'],
  ["saving configuration: open /x/.tarnwick-1.tmp: permission denied", "không lưu được cấu hình: open /x/.tarnwick-1.tmp: permission denied"],
  ['request body: unknown field "foo"', 'nội dung yêu cầu không hợp lệ: unknown field "foo"'],
  ["root: required", "root: bắt buộc phải có"],
  ["servers: at least one is required", "servers: cần ít nhất một mục"],
  ["hooks: at most 20 are allowed", "hooks: chỉ cho phép tối đa 20 mục"],
  ["security.max_connections: must not be negative", "security.max_connections: không được là số âm"],
  ["commands[0].name: must not be empty", "commands[0].name: không được để trống"],
  ["security.max_upload_mb: too large", "security.max_upload_mb: quá lớn"],
  ["log.max_mb: too large; use 0 for no limit", "log.max_mb: quá lớn; dùng 0 để không giới hạn"],
  ["log.retention_days: too large; use 0 to keep events whatever their age", "log.retention_days: quá lớn; dùng 0 để giữ sự kiện dù cũ đến đâu"],
  ["servers[0].port: 0 is outside 1-65535", "servers[0].port: 0 nằm ngoài khoảng 1-65535"],
  ["servers[1].idle_timeout_minutes: -1 is outside 0-10080", "servers[1].idle_timeout_minutes: -1 nằm ngoài khoảng 0-10080"],
  ['servers[0].bind: "nowhere" is not an IP address', 'servers[0].bind: "nowhere" không phải là địa chỉ IP'],
  ['servers[0].public_host: "::1" is not an IPv4 address', 'servers[0].public_host: "::1" không phải là địa chỉ IPv4'],
  ['security.allow[0]: "example" is not an IP address or a network like 192.168.1.0/24', 'security.allow[0]: "example" không phải là địa chỉ IP hay một mạng như 192.168.1.0/24'],
  ["servers[1]: 0.0.0.0:2121 is used by another server", "servers[1]: 0.0.0.0:2121 đã được một máy chủ khác dùng"],
  ['servers[0].passive_ports "x": want "start-end"', 'servers[0].passive_ports "x": cần dạng "start-end"'],
  ['servers[0].passive_ports "0-10": want "start-end" within 1-65535', 'servers[0].passive_ports "0-10": cần dạng "start-end" trong khoảng 1-65535'],
  ['servers[0].protocol: "ftpes" is not "ftp", "ftps" or "sftp"', 'servers[0].protocol: "ftpes" không phải "ftp", "ftps" hay "sftp"'],
  ['servers[0].tls_mode: "Explicit" is not "explicit" or "implicit"', 'servers[0].tls_mode: "Explicit" không phải "explicit" hay "implicit"'],
  ["servers[2]: cert_file and key_file must be set together", "servers[2]: cert_file và key_file phải được đặt cùng nhau"],
  ['users[1].username: "ann" is defined twice', 'users[1].username: "ann" bị khai báo hai lần'],
  [`users[0].username: ".." must not be "." or ".." or contain ':' or '/'`, `users[0].username: ".." không được là "." hay ".." hoặc chứa ':' hay '/'`],
  ["users[0]: set exactly one of password and password_hash", "users[0]: hãy đặt đúng một trong password và password_hash"],
  ['users[0].home: "../x" must be a folder below root', 'users[0].home: "../x" phải là một thư mục nằm dưới root'],
  ['users[0].permissions: "admin" is not "read", "write", "delete" or "list"', 'users[0].permissions: "admin" không phải "read", "write", "delete" hay "list"'],
  ['hooks[0].url: "::" is not a valid address', 'hooks[0].url: "::" không phải là địa chỉ hợp lệ'],
  ['hooks[0].url: "ftp://x" must start with http:// or https://', 'hooks[0].url: "ftp://x" phải bắt đầu bằng http:// hoặc https://'],
  ['hooks[0].url: "https://" has no host', 'hooks[0].url: "https://" không có tên máy'],
  ['hooks[1].url: "https://a.example/x" is used by another webhook', 'hooks[1].url: "https://a.example/x" đã được một webhook khác dùng'],
  ['commands[1].name: "scan" is used by another command', 'commands[1].name: "scan" đã được một lệnh khác dùng'],
  ["commands[0].args[2]: must not contain a NUL character", "commands[0].args[2]: không được chứa ký tự NUL"],
  ['commands[0].path: "scan.sh" must be an absolute path', 'commands[0].path: "scan.sh" phải là đường dẫn tuyệt đối'],
  ["commands[0].events: at least one event is needed", "commands[0].events: cần ít nhất một sự kiện"],
  ["commands[0].timeout_seconds: must be between 0 and 300", "commands[0].timeout_seconds: phải nằm trong khoảng 0 đến 300"],
  ["security.ban_minutes: required when max_login_failures is set", "security.ban_minutes: bắt buộc khi đã đặt max_login_failures"],
  ["security.ban_escalation.ban_max_minutes: required when ban_multiplier is above 1", "security.ban_escalation.ban_max_minutes: bắt buộc khi ban_multiplier lớn hơn 1"],
  ["security.ban_escalation.ban_max_minutes: must not be below ban_minutes", "security.ban_escalation.ban_max_minutes: không được nhỏ hơn ban_minutes"],
  ["users[0].public_keys[1]: must not be empty", "users[0].public_keys[1]: không được để trống"],
  ["users[0].public_keys: at most 50 are allowed", "users[0].public_keys: chỉ cho phép tối đa 50 mục"],
  ["users[0].public_keys[0]: must be a single line without control characters", "users[0].public_keys[0]: phải là một dòng, không có ký tự điều khiển"],
  [
    "users[1].public_keys[0]: options in front of the key (such as from= or command=) are not supported; give the key alone",
    "users[1].public_keys[0]: không hỗ trợ tùy chọn đặt trước khóa (như from= hay command=); chỉ nhập riêng khóa",
  ],
  ['users[0].public_keys[2]: key type "ssh-dss" is not accepted; use Ed25519, ECDSA or RSA', 'users[0].public_keys[2]: không chấp nhận loại khóa "ssh-dss"; hãy dùng Ed25519, ECDSA hoặc RSA'],
  ['users[0].public_keys[0]: not a public key line like "ssh-ed25519 AAAA... comment"', 'users[0].public_keys[0]: không phải một dòng khóa công khai dạng "ssh-ed25519 AAAA... ghi chú"'],
  ["users[0].public_keys[3]: the key data is not valid", "users[0].public_keys[3]: dữ liệu khóa không hợp lệ"],
  ["users[0].public_keys[1]: an RSA key of 1024 bits is too short; at least 2048 are needed", "users[0].public_keys[1]: khóa RSA 1024 bit quá ngắn; cần ít nhất 2048 bit"],
  ["users[0].public_keys[1]: an RSA key of 16400 bits is too long; at most 16384 are allowed", "users[0].public_keys[1]: khóa RSA 16400 bit quá dài; chỉ cho phép tối đa 16384 bit"],
  ["users[2].public_keys[4]: the same key is listed twice (see public_keys[0])", "users[2].public_keys[4]: khóa này được liệt kê hai lần (xem public_keys[0])"],
  // messages no entry or pattern knows stay in English
  ["the label must be at most 64 characters", "the label must be at most 64 characters"],
  ["sign in first ", "sign in first "], // a trailing space matches no exact entry
  ["users[0]: bcrypt: password length exceeds 72 bytes", "users[0]: bcrypt: password length exceeds 72 bytes"],
  // the account's password as the program checks it before hashing
  ["users[1]: password length exceeds 72 bytes", "users[1]: mật khẩu dài quá 72 byte"],
  ["users[1]: password contains a NUL byte", "users[1]: mật khẩu chứa byte NUL"],
  ["", ""],
];

test("tServer translates each known server message", () => {
  for (const [message, want] of CASES) assert.equal(l.tServer(message), want, message);
});

test("every pattern is reached by a case of the table", () => {
  for (const [re] of vi.patterns) {
    assert.ok(
      CASES.some(([m]) => re.test(m) && !Object.prototype.hasOwnProperty.call(vi.server, m)),
      "no case for " + re.source,
    );
  }
});

test("a refusal of several lines is translated line by line", () => {
  const message = "root: required\nusers[0].home: the dog ate it\nservers[0].port: 70000 is outside 1-65535";
  assert.equal(
    l.tServer(message),
    "root: bắt buộc phải có\nusers[0].home: the dog ate it\nservers[0].port: 70000 nằm ngoài khoảng 1-65535",
  );
});

test("the first matching pattern wins", () => {
  // "too large" (pattern 10) must not take the longer messages of patterns 11 and 12, and
  // "required" (pattern 5) must not take pattern 37: each line matches only its own.
  assert.equal(l.tServer("log.max_mb: too large; use 0 for no limit"), "log.max_mb: quá lớn; dùng 0 để không giới hạn");
  assert.equal(
    l.tServer("security.ban_minutes: required when max_login_failures is set"),
    "security.ban_minutes: bắt buộc khi đã đặt max_login_failures",
  );
});

test("in English, and for anything that is not text, messages pass unchanged", () => {
  const en = i18n.createLang({ dicts: { vi }, language: "en-GB" });
  assert.equal(en.tServer("root: required\nwrong password"), "root: required\nwrong password");
  assert.equal(l.tServer(undefined), undefined);
  assert.equal(l.tServer(42), 42);
});
