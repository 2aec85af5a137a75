// velmora-sign: makes the publisher's key pair and signs the launcher's updater.
//   keygen PRIVATE_OUT          writes a new private key (PEM, mode 0600, never over an
//                               existing file) and prints the base64 public key
//   public PRIVATE_KEY          prints the base64 public key of a private key
//   sign PRIVATE_KEY FILE [OUT] signs FILE (an earlier block is replaced) into OUT, or
//                               into FILE itself
//   verify PUBLIC_KEY_B64 FILE  checks FILE's signature block against the public key
// Exit code 0 on success, 1 on failure, 2 for a usage error.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>

#include "core/result.hpp"
#include "platform/posix/updater_signature.hpp"

namespace {

namespace fs = std::filesystem;
namespace sig = velmora::platform::updater_signature;
using velmora::fail;
using velmora::Result;

int usage() {
    std::cerr << "usage: velmora-sign keygen PRIVATE_OUT\n"
                 "       velmora-sign public PRIVATE_KEY\n"
                 "       velmora-sign sign PRIVATE_KEY FILE [OUT]\n"
                 "       velmora-sign verify PUBLIC_KEY_B64 FILE\n";
    return 2;
}

int failed(const std::string& text) {
    std::cerr << "velmora-sign: " << text << "\n";
    return 1;
}

Result<std::string> read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("cannot read " + path.string());
    return bytes;
}

// Writes beside the target and renames over it, so an interrupted run never leaves a
// half-written file; the target keeps the permissions it had.
Result<void> replace_file(const fs::path& target, const std::string& bytes) {
    const fs::path temp = target.string() + ".signing";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            return fail("cannot write " + temp.string());
        }
    }
    std::error_code ec;
    const auto status = fs::status(target, ec);
    if (!ec && fs::exists(status)) fs::permissions(temp, status.permissions(), ec);
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail("cannot replace " + target.string() + ": " + ec.message());
    }
    return {};
}

int keygen(const fs::path& out_path) {
    auto pair = sig::generate_key_pair();
    if (!pair) return failed(pair.error().text);
    // Exclusive creation: an existing key is never overwritten by mistake.
    std::FILE* out = std::fopen(out_path.c_str(), "wx");
    if (out == nullptr) return failed("cannot create " + out_path.string() + " (it may already exist)");
    fs::permissions(out_path, fs::perms::owner_read | fs::perms::owner_write);
    const std::string& pem = pair->private_key_pem;
    const bool written = std::fwrite(pem.data(), 1, pem.size(), out) == pem.size();
    if (std::fclose(out) != 0 || !written) return failed("cannot write " + out_path.string());
    std::cout << pair->public_key_b64 << "\n";
    return 0;
}

int print_public(const fs::path& key_path) {
    auto pem = read_all(key_path);
    if (!pem) return failed(pem.error().text);
    auto public_key = sig::public_key_of(*pem);
    if (!public_key) return failed(public_key.error().text);
    std::cout << *public_key << "\n";
    return 0;
}

int sign(const fs::path& key_path, const fs::path& file, const fs::path& out) {
    auto pem = read_all(key_path);
    if (!pem) return failed(pem.error().text);
    auto bytes = read_all(file);
    if (!bytes) return failed(bytes.error().text);
    auto signed_bytes = sig::sign(sig::strip_block(*bytes), *pem);
    if (!signed_bytes) return failed(signed_bytes.error().text);
    if (auto written = replace_file(out, *signed_bytes); !written) return failed(written.error().text);
    return 0;
}

int verify(const std::string& public_key, const fs::path& file) {
    auto bytes = read_all(file);
    if (!bytes) return failed(bytes.error().text);
    if (auto verdict = sig::verify(*bytes, public_key); !verdict) return failed(verdict.error().text);
    std::cout << "good signature\n";
    return 0;
}

}  // namespace

static int run(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    if (command == "keygen" && argc == 3) return keygen(argv[2]);
    if (command == "public" && argc == 3) return print_public(argv[2]);
    if (command == "sign" && (argc == 4 || argc == 5)) return sign(argv[2], argv[3], argv[argc == 5 ? 4 : 3]);
    if (command == "verify" && argc == 4) return verify(argv[2], argv[3]);
    return usage();
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "velmora-sign: " << e.what() << '\n';
        return 1;
    }
}
