// The Linux updater scheme: an embedded Ed25519 signature on the launcher's updater
// program. The launcher checks it before starting an updater (posix/updater.cpp) and the
// release tool `velmora-sign` writes it. A Windows build checks the updater's Authenticode
// signature instead and has no use for this block.
//
// A signed file is the program's bytes followed by one signature block of exactly
// `block_size` (76) bytes:
//
//   offset  size  content
//   0       8     the magic tag "VLMRSIG1" (ASCII, no terminator)
//   8       64    the Ed25519 signature (RFC 8032, pure Ed25519) over the program's bytes,
//                 that is every byte of the file before the block
//   72      4     the block's length, 76, as an unsigned 32-bit little-endian number
//
// The block is found from the end of the file: the last four bytes must read 76 and the
// magic tag must open the block. Anything appended after a block therefore makes the file
// unsigned. The program runs with the block still attached, so the verified file is the
// one that is executed.
//
// The publisher's public key travels as the standard base64 (with padding) of its raw
// 32 bytes; private keys are PKCS#8 PEM files, as `openssl genpkey -algorithm ed25519`
// writes them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::platform::updater_signature {

inline constexpr std::string_view block_magic = "VLMRSIG1";
inline constexpr std::size_t signature_size = 64;
inline constexpr std::size_t length_field_size = 4;
inline constexpr std::size_t block_size = 8 + signature_size + length_field_size;
inline constexpr std::size_t public_key_size = 32;

// A signed file cut at its block. Both views point into the file's bytes.
struct SignedParts {
    std::string_view program;
    std::string_view signature;  // signature_size bytes
};

// Finds the block at the end of `file`; fails with a short reason when there is none.
Result<SignedParts> split(std::string_view file);

// The file's bytes without a block at their end, if they carry one (structurally; the
// signature is not checked). Used to re-sign a file in place.
std::string_view strip_block(std::string_view file);

// Checks that `file` is a program signed by the key whose raw bytes are the base64
// `public_key_b64`. A missing, malformed or empty key fails too (fails closed).
// Failure texts are short reasons such as "the signature does not match".
Result<void> verify(std::string_view file, std::string_view public_key_b64);

// Signs `program` with the PEM private key and returns the program followed by its block.
Result<std::string> sign(std::string_view program, std::string_view private_key_pem);

struct KeyPair {
    std::string private_key_pem;
    std::string public_key_b64;
};

// A fresh Ed25519 key pair.
Result<KeyPair> generate_key_pair();

// The base64 public key of a PEM private key.
Result<std::string> public_key_of(std::string_view private_key_pem);

// Strict standard base64 with padding; anything else (whitespace included) is refused.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace velmora::platform::updater_signature
