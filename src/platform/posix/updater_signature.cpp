#include "platform/posix/updater_signature.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cstdint>
#include <memory>

namespace velmora::platform::updater_signature {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    const auto at = alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::uint32_t read_le32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return value;
}

std::string le32(std::uint32_t value) {
    std::string out(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

Result<Pkey> read_private_key(std::string_view pem) {
    if (pem.size() > 1 << 16) return fail("the private key file is not a PEM key");
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return fail("out of memory");
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return fail("the private key file is not a PEM private key");
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail("the private key is not an Ed25519 key");
    return key;
}

Result<std::string> raw_public_key(EVP_PKEY* key) {
    std::array<unsigned char, public_key_size> raw{};
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) {
        return fail("could not read the public key");
    }
    return base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(n >> shift) & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[(n >> 18) & 0x3F];
        out += alphabet[(n >> 12) & 0x3F];
        out += rest == 2 ? alphabet[(n >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return fail("not base64");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t padding = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2u : 1u) : 0u) : 0u;
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            int value = 0;
            if (j < 4 - padding) {
                value = sextet(text[i + j]);
                if (value < 0) return fail("not base64");
            }
            n = n << 6 | static_cast<std::uint32_t>(value);
        }
        // Canonical form only: the bits under the padding must be zero.
        if ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0)) return fail("not base64");
        out += static_cast<char>((n >> 16) & 0xFF);
        if (padding < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (padding < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

Result<SignedParts> split(std::string_view file) {
    if (file.size() < block_size) return fail("the file is too short to carry a signature block");
    const std::string_view block = file.substr(file.size() - block_size);
    if (read_le32(block.substr(block_size - length_field_size)) != block_size ||
        block.substr(0, block_magic.size()) != block_magic) {
        return fail("the file carries no signature block");
    }
    return SignedParts{file.substr(0, file.size() - block_size), block.substr(block_magic.size(), signature_size)};
}

std::string_view strip_block(std::string_view file) {
    auto parts = split(file);
    return parts ? parts->program : file;
}

Result<void> verify(std::string_view file, std::string_view public_key_b64) {
    auto raw = base64_decode(public_key_b64);
    if (!raw || raw->size() != public_key_size) return fail("the publisher identity is not a valid Ed25519 public key");
    auto parts = split(file);
    if (!parts) return parts.error();

    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(*raw), raw->size()));
    if (!key) return fail("the publisher identity is not a valid Ed25519 public key");
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return fail("the signature check could not start");
    }
    // Ed25519 is one-shot: the whole program goes through a single EVP_DigestVerify.
    const int verdict = EVP_DigestVerify(ctx.get(), bytes_of(parts->signature), parts->signature.size(),
                                         bytes_of(parts->program), parts->program.size());
    if (verdict != 1) return fail("the signature does not match the publisher's key");
    return {};
}

Result<std::string> sign(std::string_view program, std::string_view private_key_pem) {
    auto key = read_private_key(private_key_pem);
    if (!key) return key.error();
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
        return fail("signing could not start");
    }
    std::array<unsigned char, signature_size> signature{};
    std::size_t length = signature.size();
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, bytes_of(program), program.size()) != 1 ||
        length != signature.size()) {
        return fail("signing failed");
    }
    std::string out;
    out.reserve(program.size() + block_size);
    out.append(program);
    out.append(block_magic);
    out.append(reinterpret_cast<const char*>(signature.data()), signature.size());
    out.append(le32(static_cast<std::uint32_t>(block_size)));
    return out;
}

Result<KeyPair> generate_key_pair() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* generated = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &generated) != 1) {
        return fail("could not generate an Ed25519 key");
    }
    Pkey key(generated);
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return fail("could not encode the private key");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    if (size <= 0 || data == nullptr) return fail("could not encode the private key");
    auto public_key = raw_public_key(key.get());
    if (!public_key) return public_key.error();
    return KeyPair{std::string(data, static_cast<std::size_t>(size)), std::move(public_key).value()};
}

Result<std::string> public_key_of(std::string_view private_key_pem) {
    auto key = read_private_key(private_key_pem);
    if (!key) return key.error();
    return raw_public_key(key->get());
}

}  // namespace velmora::platform::updater_signature
