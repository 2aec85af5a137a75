// remove_tree on Windows: deep trees without a call or a handle per level, and read-only
// files and folders inside made writable on the way.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/tree.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

struct Removal {
    std::string path;
    Result<void> outcome;
};

DWORD WINAPI remove_on_thread(void* argument) {
    auto* removal = static_cast<Removal*>(argument);
    removal->outcome = remove_tree(removal->path);
    return 0;
}

std::wstring literal(std::filesystem::path path) { return L"\\\\?\\" + path.make_preferred().wstring(); }

void make_readonly(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_READONLY));
}

TEST(RemoveTree, DeepTreeOnASmallStackWithReadOnlyItemsInside) {
    test::TempDir dir;
    test::write_file(dir.path() / "beside.txt", "stays");
    // A call per level would need more than the thread's 128 KiB of stack at this depth
    // (Wine walks every level of every path it is given, so deeper trees only cost time).
    std::wstring path = literal(dir.path() / "Game");
    ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr));
    for (int level = 0; level < 400; ++level) {
        path += L"\\d";
        ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr)) << level;
        if (level == 200) make_readonly(path);
    }
    const std::wstring file = path + L"\\save.dat";
    HANDLE created = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(created, INVALID_HANDLE_VALUE);
    ::CloseHandle(created);
    make_readonly(file);
    make_readonly(path);

    Removal removal{(dir.path() / "Game").string(), {}};
    HANDLE thread =
        ::CreateThread(nullptr, 128 << 10, remove_on_thread, &removal, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(::GetExitCodeThread(thread, &code));
    ::CloseHandle(thread);
    EXPECT_EQ(code, 0U);
    EXPECT_TRUE(removal.outcome) << removal.outcome.error().text;
    EXPECT_EQ(::GetFileAttributesW(literal(dir.path() / "Game").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(test::read_file(dir.path() / "beside.txt"), "stays");
}

}  // namespace
}  // namespace velmora::platform
#endif  // _WIN32
