"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { app } = require("./load.js");

const hex = (bytes) => Buffer.from(bytes).toString("hex");

test("sha256 gives the published digests", () => {
  const cases = [
    ["", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    ["abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
    // Two blocks, and the length field's own block.
    ["abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"],
    ["a".repeat(55), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"],
    ["a".repeat(64), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"],
  ];
  for (const [text, want] of cases) assert.equal(hex(app.sha256(new TextEncoder().encode(text))), want, text);
});

// Lines and fingerprints as ssh-keygen made and printed them (tests/support/ssh_keys.h).
const KEYS = [
  [
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOrfAhMs4ibhqvjsZc282reSGXB61RohIfBfv2kAcbOE ed25519@example",
    { type: "ED25519", fingerprint: "SHA256:ZEDTUyi+DAQyZqdI5Ogt1DJNWfhpZyquHuqceVabSnM", comment: "ed25519@example" },
  ],
  [
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBJ8liGd08WkG+Jf5vr53oQPTvKsytPlPTYs1XNHTVZajeHT4sFRU/lpMrDbBmY+ZZFYJIAx+/n66J+En6WaT66E= ecdsa256@example",
    { type: "ECDSA 256", fingerprint: "SHA256:/97yQ80zdzfLB+rkyJWhTjKQow6vCOywF2q7ohnSTMM", comment: "ecdsa256@example" },
  ],
  [
    "ecdsa-sha2-nistp384 AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBIZSLgcQ1hl2yMTv/nwfHeO5N3lr5fEO6JSSTxhXYPwq0s4DzfdqROc1XeLdRHkxaKBmMHT1Fx9ieHBWAd0wPoJwVkVh0f/ByBDYSaIhR1g17rcqpQZ+8w4wDsCO8IZDQw== ecdsa384@example",
    { type: "ECDSA 384", fingerprint: "SHA256:fGsL2rKe5aJ7YtONCLmxVxLuinkppHbhBzFXnGmh8f4", comment: "ecdsa384@example" },
  ],
  [
    "ecdsa-sha2-nistp521 AAAAE2VjZHNhLXNoYTItbmlzdHA1MjEAAAAIbmlzdHA1MjEAAACFBACw8g8BS7Gbb88PdQWRbGlfYWVTKc4T//frWxZ7WYz6ffh908mQmulQY3qEotxUI0bCimFcmBi7Q10Hbh086VL8ywEjRJg14D6S6lriBDm8Yyf0o9blNX1pb+92ZIrb545/ufhq8IuJfgWSLD6nxum6gpzbdKAQA6xoEIgdB0AVhEiTJQ== ecdsa521@example",
    { type: "ECDSA 521", fingerprint: "SHA256:oX5Iyj8pzKd9bk0Kfp5koFUr7hL42cW2MBRtgo8Z9NI", comment: "ecdsa521@example" },
  ],
  [
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC3M7PSBZEJrrCYx/LP7RtTm1TrNCH7bHbEsrfFVTdM7YSrQsbqIzarX5mxPxjebq/kkIoZAHaCLZvcdE3iczhmOheJ3cQ/osyjOiEtzAu6zMJuZ3slk0dXcd9afgEaBqz7l8k41MRWgLujDEs8v0OjY+Bc7ks23cZd2aWcy8SPUUhkf66F1tR4/QgmcFKgxAcMYciUjiYwCtJ+ipyiLCHVNnoTD6UtWLJ6gDacUiCX9byk7IowzIQ3KtOCbQrqtMtszhLyvYIOvAar+UkhS7EBVW8QMsR6EhDdTbodwiV1VYKeI/ef5B2mdN3cMPREptFZKZBEmBuH2rMAMfdQJx0v rsa2048@example",
    { type: "RSA 2048", fingerprint: "SHA256:6N6dShWPMa2+upbDcXxMt8LBr81FNJgHjpbHLtmCZVM", comment: "rsa2048@example" },
  ],
  [
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQCf5+J2RBwoIc2pXLpsKEepwVKn1aetopzgCJSklln+Z6PIRwSyheknssE7jCl/z/zJQEs3nHbW7Wdjw78uwg3+84tpg9FywWEGIYVsCgKeygMtb9VvyDaO8Z4vmzJYr5AJpUk0zkp48/dm9UeXJxu2nWD8Z8LuIk2A9XP/kSW1ww== rsa1024@example",
    { type: "RSA 1024", fingerprint: "SHA256:H1fpeKB0+EZqIpNUQE2VQRyDGdwmjPIYBsRKt+v/yTg", comment: "rsa1024@example" },
  ],
  [
    "ssh-dss AAAAB3NzaC1kc3MAAACBAKd1SHnswYNOvyNOoZqMUs06KEHoDGJQNwzm7sTnamEctnfKibWBIMAKluZr90bWHFC+rsqjIYDk4+F8FnQE5Aw9PCH4Y0EQ3puog+aAXtg+UJqIcVPXT5C9c0bol7wzBuDYglhFbtOKWRI6Ocj7GIS4ARMnYplgwgm3c81Q8HLbAAAAFQCF3fowDcta2pavrp2MTIyEIxjBsQAAAIB5WO8eKES2jOkOFgOznQjYgA8gEUVaKoBrWrdilYUDdhh1feudeHQ5/POLf7QCvO+hzItEABbD1tuZXA3DB/hsV/a/JIWHT37LTacab6hNKxG8sZB9Lqejbbf4XG1CiOWXGnPeA0JzwnSDMss9FX2g7IIr6l9Kc7vs4KFJzUL8vQAAAIAWZCQj1DQB7pJYIpIiWG/amysp0FonVMk1sJSYxTNJ52VvE1bKKA2w7n0wUUqrFfoyeEgpOKhsPiWYIYqphjwugBCQwq7/cl5pVGc09LvrLpEYaOs1GJEGjuVw05yv/FHGLwBq4xx6AGvWuYAAf8bFSaQe6n+/UJWRfxSt+r/PJw== dsa@example",
    { type: "ssh-dss", fingerprint: "SHA256:TxZyeKtxiKLORb3D1VsTu0/dHbZEOH/tbx1RrNsInqM", comment: "dsa@example" },
  ],
];

test("describeKey shows the type, the fingerprint ssh-keygen prints and the comment", () => {
  for (const [line, want] of KEYS) assert.deepEqual(app.describeKey(line), want, line);
  const [line] = KEYS.find(([, k]) => k.type === "ED25519");
  const [type, data] = line.split(" ");
  assert.deepEqual(app.describeKey("  " + type + "\t" + data + "  my laptop key  "), {
    type: "ED25519",
    fingerprint: "SHA256:ZEDTUyi+DAQyZqdI5Ogt1DJNWfhpZyquHuqceVabSnM",
    comment: "my laptop key",
  });
  assert.equal(app.describeKey(type + " " + data).comment, "");
});

test("describeKey gives null for what is no key line", () => {
  const [line] = KEYS.find(([, k]) => k.type === "ED25519");
  const [, data] = line.split(" ");
  const cases = ["", "hello", "hello world", "ssh-rsa " + data, "ssh-ed25519 not*base64", "ssh-ed25519 " + data.slice(0, 40), 'from="x" ' + line];
  for (const text of cases) assert.equal(app.describeKey(text), null, text);
});
