// Public keys made once with ssh-keygen (OpenSSH 9.2), each with the fingerprint `ssh-keygen -l`
// printed for it, for the tests of account keys. Public keys only: no test needs to sign.
#pragma once

#include <string_view>

namespace tarnwick::testutil {

// Plain test data: each KnownKey pairs a whole public key line with the values that parsing and
// hashing it should give, so a test can feed in line and compare the result with the other fields.
// The fields type and comment repeat the first and last words of line and have to change together
// with it. The fields are views of string literals, which last as long as the program, so a copied
// key stays valid anywhere.
struct KnownKey {
  // Key type, base64 data and comment with one space between them, and no newline at the end.
  std::string_view line;         // the .pub file's line
  std::string_view type;         // its SSH key type
  // The modulus length for RSA and the curve size for ECDSA. It does not tell key kinds apart by
  // itself: the Ed25519 and nistp256 samples both have 256.
  int bits;                      // as ssh-keygen -l shows it
  // The prefix "SHA256:" and then the 32-byte digest in base64 without padding, hence 43
  // characters and no "=" at the end.
  std::string_view fingerprint;  // as ssh-keygen -l shows it
  std::string_view comment;
};

// Adjacent literals are joined with nothing between them, so the space between the data and the
// comment has to stay inside the quotes.
inline constexpr KnownKey kEd25519Key = {
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOrfAhMs4ibhqvjsZc282reSGXB61RohIfBfv2kAcbOE "
    "ed25519@example",
    "ssh-ed25519", 256, "SHA256:ZEDTUyi+DAQyZqdI5Ogt1DJNWfhpZyquHuqceVabSnM", "ed25519@example"};

inline constexpr KnownKey kEcdsa256Key = {
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBJ8liGd08WkG+Jf5vr53oQPTvKsytPlPTYs1XNHTVZ"
    "ajeHT4sFRU/lpMrDbBmY+ZZFYJIAx+/n66J+En6WaT66E= ecdsa256@example",
    "ecdsa-sha2-nistp256", 256, "SHA256:/97yQ80zdzfLB+rkyJWhTjKQow6vCOywF2q7ohnSTMM",
    "ecdsa256@example"};

// The data ends in two "=" of padding, which belong to line; the fingerprint is written without
// any.
inline constexpr KnownKey kEcdsa384Key = {
    "ecdsa-sha2-nistp384 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBIZSLgcQ1hl2yMTv/nwfHeO5N3lr5fEO6JSSTxhXYP"
    "wq0s4DzfdqROc1XeLdRHkxaKBmMHT1Fx9ieHBWAd0wPoJwVkVh0f/ByBDYSaIhR1g17rcqpQZ+8w4wDsCO8IZDQw== "
    "ecdsa384@example",
    "ecdsa-sha2-nistp384", 384, "SHA256:fGsL2rKe5aJ7YtONCLmxVxLuinkppHbhBzFXnGmh8f4",
    "ecdsa384@example"};

// 521 is the true size of this curve, not a slip for 512.
inline constexpr KnownKey kEcdsa521Key = {
    "ecdsa-sha2-nistp521 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHA1MjEAAAAIbmlzdHA1MjEAAACFBACw8g8BS7Gbb88PdQWRbGlfYWVTKc4T//frWxZ7WY"
    "z6ffh908mQmulQY3qEotxUI0bCimFcmBi7Q10Hbh086VL8ywEjRJg14D6S6lriBDm8Yyf0o9blNX1pb+92ZIrb545/"
    "ufhq8"
    "IuJfgWSLD6nxum6gpzbdKAQA6xoEIgdB0AVhEiTJQ== ecdsa521@example",
    "ecdsa-sha2-nistp521", 521, "SHA256:oX5Iyj8pzKd9bk0Kfp5koFUr7hL42cW2MBRtgo8Z9NI",
    "ecdsa521@example"};

// Has the same type as the 1024-bit key below, so a test that tells the two apart has to look at
// bits.
inline constexpr KnownKey kRsa2048Key = {
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAABAQC3M7PSBZEJrrCYx/LP7RtTm1TrNCH7bHbEsrfFVTdM7YSrQsbqIzarX5mxPxjebq"
    "/kkIoZAHaCLZvcdE3iczhmOheJ3cQ/"
    "osyjOiEtzAu6zMJuZ3slk0dXcd9afgEaBqz7l8k41MRWgLujDEs8v0OjY+Bc7ks23"
    "cZd2aWcy8SPUUhkf66F1tR4/"
    "QgmcFKgxAcMYciUjiYwCtJ+ipyiLCHVNnoTD6UtWLJ6gDacUiCX9byk7IowzIQ3KtOCbQrq"
    "tMtszhLyvYIOvAar+UkhS7EBVW8QMsR6EhDdTbodwiV1VYKeI/ef5B2mdN3cMPREptFZKZBEmBuH2rMAMfdQJx0v "
    "rsa2048@example",
    "ssh-rsa", 2048, "SHA256:6N6dShWPMa2+upbDcXxMt8LBr81FNJgHjpbHLtmCZVM", "rsa2048@example"};

// Refused: too short.
inline constexpr KnownKey kRsa1024Key = {
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQCf5+J2RBwoIc2pXLpsKEepwVKn1aetopzgCJSklln+Z6PIRwSyheknssE7jCl/z/"
    "zJQEs3nHbW7Wdjw78uwg3+84tpg9FywWEGIYVsCgKeygMtb9VvyDaO8Z4vmzJYr5AJpUk0zkp48/"
    "dm9UeXJxu2nWD8Z8LuI"
    "k2A9XP/kSW1ww== rsa1024@example",
    "ssh-rsa", 1024, "SHA256:H1fpeKB0+EZqIpNUQE2VQRyDGdwmjPIYBsRKt+v/yTg", "rsa1024@example"};

// Refused: DSA.
inline constexpr KnownKey kDsaKey = {
    "ssh-dss "
    "AAAAB3NzaC1kc3MAAACBAKd1SHnswYNOvyNOoZqMUs06KEHoDGJQNwzm7sTnamEctnfKibWBIMAKluZr90bWHFC+rsqjIY"
    "Dk4+F8FnQE5Aw9PCH4Y0EQ3puog+aAXtg+"
    "UJqIcVPXT5C9c0bol7wzBuDYglhFbtOKWRI6Ocj7GIS4ARMnYplgwgm3c81Q8"
    "HLbAAAAFQCF3fowDcta2pavrp2MTIyEIxjBsQAAAIB5WO8eKES2jOkOFgOznQjYgA8gEUVaKoBrWrdilYUDdhh1feudeHQ"
    "5"
    "/POLf7QCvO+hzItEABbD1tuZXA3DB/hsV/a/"
    "JIWHT37LTacab6hNKxG8sZB9Lqejbbf4XG1CiOWXGnPeA0JzwnSDMss9FX2"
    "g7IIr6l9Kc7vs4KFJzUL8vQAAAIAWZCQj1DQB7pJYIpIiWG/"
    "amysp0FonVMk1sJSYxTNJ52VvE1bKKA2w7n0wUUqrFfoyeE"
    "gpOKhsPiWYIYqphjwugBCQwq7/cl5pVGc09LvrLpEYaOs1GJEGjuVw05yv/FHGLwBq4xx6AGvWuYAAf8bFSaQe6n+/"
    "UJWRf"
    "xSt+r/PJw== dsa@example",
    "ssh-dss", 1024, "SHA256:TxZyeKtxiKLORb3D1VsTu0/dHbZEOH/tbx1RrNsInqM", "dsa@example"};

}  // namespace tarnwick::testutil
