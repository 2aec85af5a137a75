// The Windows updater file: created without writing through a link or another name,
// locked once written, checked by Authenticode with the signer pinned by key, and started
// through `cmd /C start`. The signed programs come from the build (WindowsTestSigning).
// Under Wine WinVerifyTrust accepts a chain to an untrusted root, so the demo certificate
// passes there; a real Windows runner needs that certificate in its trusted roots.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/os_error.hpp"
#include "platform/updater.hpp"
#include "support/host_shell.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::under_wine;
using test::write_file;

constexpr std::string_view verification_failed = "the downloaded updater failed verification: ";
constexpr const char* updater_name = "VELMORALAUNCHER_UPDATE.exe";

std::span<const std::byte> as_bytes(const std::string& text) {
    return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

class Updater : public testing::Test {
protected:
    void SetUp() override {
#ifndef VELMORA_SIGNED_UPDATERS
        GTEST_SKIP() << "this build made no signed test updaters";
#else
        signed_ = VELMORA_SIGNED_UPDATERS;
        identity_ = read_file(signed_ / "identity.txt");
        while (!identity_.empty() && (identity_.back() == '\n' || identity_.back() == '\r')) identity_.pop_back();
#endif
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override {
        if (!previous_.empty()) fs::current_path(previous_);
    }

    std::string program(const char* name) const { return read_file(signed_ / name); }

    // Creates, writes and closes the updater file with `bytes`.
    UpdaterFile written(const std::string& bytes) {
        auto file = UpdaterFile::create(updater_name);
        EXPECT_TRUE(file) << (file ? "" : file.error().text);
        EXPECT_TRUE(file->write(as_bytes(bytes)));
        EXPECT_TRUE(file->finish_writing());
        return std::move(file).value();
    }

    TempDir dir_;
    fs::path previous_;
    fs::path signed_;
    std::string identity_;
};

TEST_F(Updater, OnlyAProgramSignedWithThePublishersKeyPasses) {
    struct Case {
        const char* name;
        std::string bytes;
        bool passes;
        const char* reason;  // exact under Wine, where the chain to the demo root is accepted
    };
    const Case cases[] = {
        {"signed by the publisher", program("good.exe"), true, nullptr},
        {"signed by another publisher", program("other.exe"), false,
         "the file is signed, but not by the publisher's key"},
        {"unsigned program", program("unsigned.exe"), false, nullptr},
        {"404 page", "<!DOCTYPE html><html><body><h1>Not Found</h1></body></html>\n", false, nullptr},
        {"empty body", "", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterFile file = written(c.bytes);
        const auto verdict = file.verify(identity_);
        EXPECT_EQ(read_file(dir_.path() / updater_name), c.bytes);
        if (c.passes) {
            if (!verdict && !under_wine()) {
                GTEST_SKIP() << "the demo certificate is not trusted on this machine: " << verdict.error().text;
            }
            EXPECT_TRUE(verdict) << verdict.error().text;
            continue;
        }
        ASSERT_FALSE(verdict);
        EXPECT_TRUE(verdict.error().text.starts_with(verification_failed)) << verdict.error().text;
        if (c.reason != nullptr && under_wine()) {
            EXPECT_EQ(verdict.error().text, std::string(verification_failed) + c.reason);
        }
    }
}

TEST_F(Updater, MalformedPublisherIdentityFailsClosed) {
    const std::string good = program("good.exe");
    for (const std::string& identity :
         {std::string(), std::string("not base64!"), identity_ + "AAAA", identity_.substr(0, 43) + "!"}) {
        SCOPED_TRACE(identity);
        UpdaterFile file = written(good);
        const auto verdict = file.verify(identity);
        ASSERT_FALSE(verdict);
        EXPECT_EQ(verdict.error().text, std::string(verification_failed) +
                                            "the publisher identity is not the base64 SHA-256 of a public key");
    }
}

TEST_F(Updater, AlteredProgramFailsItsDigest) {
    std::string altered = program("good.exe");
    // A byte of the stand-in's code, well before the signature at the end.
    altered[altered.size() / 3] = static_cast<char>(altered[altered.size() / 3] ^ 0x5a);
    UpdaterFile file = written(altered);
    const auto verdict = file.verify(identity_);
    if (verdict && under_wine()) GTEST_SKIP() << "Wine: WinVerifyTrust does not check the file's digest";
    ASSERT_FALSE(verdict);
    EXPECT_TRUE(verdict.error().text.starts_with(verification_failed)) << verdict.error().text;
}

TEST_F(Updater, UntrustedRootIsRefused) {
    if (under_wine()) GTEST_SKIP() << "Wine: WinVerifyTrust accepts a chain to an untrusted root";
    // The second certificate is in no trusted store on any machine.
    UpdaterFile file = written(program("other.exe"));
    const auto verdict = file.verify(identity_);
    ASSERT_FALSE(verdict);
    EXPECT_NE(verdict.error().text.find("0x800B0109"), std::string::npos) << verdict.error().text;  // untrusted root
}

TEST_F(Updater, WrittenFileIsLockedAgainstWritersAndRenames) {
    UpdaterFile file = written(program("unsigned.exe"));
    const fs::path path = dir_.path() / updater_name;
    HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(::MoveFileW(path.c_str(), (dir_.path() / "moved.exe").c_str()));
    EXPECT_FALSE(::DeleteFileW(path.c_str()));
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(Updater, ExtraNameIsReplacedNotWrittenThrough) {
    TempDir outside;
    write_file(outside.path() / "precious.exe", "precious");
    ASSERT_TRUE(
        ::CreateHardLinkW((dir_.path() / updater_name).c_str(), (outside.path() / "precious.exe").c_str(), nullptr))
        << last_os_error_text();
    { UpdaterFile file = written("new bytes"); }
    EXPECT_EQ(read_file(dir_.path() / updater_name), "new bytes");
    EXPECT_EQ(read_file(outside.path() / "precious.exe"), "precious");
}

TEST_F(Updater, FolderInTheWayIsTheSystemText) {
    fs::create_directory(dir_.path() / updater_name);
    auto file = UpdaterFile::create(updater_name);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text, os_error_text(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(fs::is_directory(dir_.path() / updater_name));
}

TEST_F(Updater, OnlyAVerifiedFileIsStartedAndItRunsInTheWorkingFolder) {
    {
        UpdaterFile file = written(program("good.exe"));
        const auto started = file.start();  // never verified
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().text, std::string(verification_failed) + "the file was not verified");
    }
    UpdaterFile file = written(program("good.exe"));
    if (auto verdict = file.verify(identity_); !verdict) {
        GTEST_SKIP() << "the demo certificate is not trusted on this machine: " << verdict.error().text;
    }
    ASSERT_TRUE(file.start());
    const fs::path marker = dir_.path() / "updater-ran";
    for (int i = 0; i < 3000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(marker));
    const std::string folder = read_file(marker);
    const std::wstring expected = dir_.path().wstring();
    EXPECT_EQ(folder, std::string(reinterpret_cast<const char*>(expected.data()), expected.size() * sizeof(wchar_t)));
}

}  // namespace
}  // namespace velmora::platform

#endif  // _WIN32
