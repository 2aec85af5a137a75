// A helper for scripts/check-windows-setup.sh, run under Wine beside the setup; never shipped.
//
//   setup-probe texts TITLE         every control of the visible windows whose title starts
//                                   with TITLE: "class|visible|enabled|checked|text"
//   setup-probe version FILE NAME   the value NAME of FILE's version block
//   setup-probe wait FILE           runs until FILE exists (a copy stands in for a running
//                                   launcher, which holds its program file)
//   setup-probe /silent /install    stands in for Microsoft's runtime bootstrapper: records
//                                   the runtime as installed for this user and its command
//                                   line in C:\bootstrapper-ran.txt
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

static void put(const wchar_t* text) {
    char bytes[8192];
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof bytes, NULL, NULL);
    if (size <= 1) return;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes, (DWORD)(size - 1), &written, NULL);
}

static BOOL CALLBACK put_control(HWND control, LPARAM unused) {
    (void)unused;
    wchar_t name[64] = L"", text[2048] = L"", line[2300];
    GetClassNameW(control, name, 64);
    GetWindowTextW(control, text, 2048);
    for (wchar_t* c = text; *c; ++c) {
        if (*c == L'\r' || *c == L'\n') *c = L' ';
    }
    int checked = _wcsicmp(name, L"Button") == 0 && SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
    swprintf(line, 2300, L"%ls|%d|%d|%d|%ls\n", name, IsWindowVisible(control) ? 1 : 0,
             IsWindowEnabled(control) ? 1 : 0, checked, text);
    put(line);
    return TRUE;
}

static const wchar_t* wanted_title;

static BOOL CALLBACK put_window(HWND window, LPARAM unused) {
    (void)unused;
    wchar_t title[512] = L"", line[600];
    GetWindowTextW(window, title, 512);
    if (!IsWindowVisible(window) || wcsncmp(title, wanted_title, wcslen(wanted_title)) != 0) return TRUE;
    swprintf(line, 600, L"window|1|%d|0|%ls\n", IsWindowEnabled(window) ? 1 : 0, title);
    put(line);
    EnumChildWindows(window, put_control, 0);
    return TRUE;
}

static int version_value(const wchar_t* file, const wchar_t* name) {
    DWORD unused = 0, size = GetFileVersionInfoSizeW(file, &unused);
    if (size == 0) return 1;
    void* block = HeapAlloc(GetProcessHeap(), 0, size);
    if (!block || !GetFileVersionInfoW(file, 0, size, block)) return 1;
    WORD* translation = NULL;
    UINT length = 0;
    if (!VerQueryValueW(block, L"\\VarFileInfo\\Translation", (void**)&translation, &length) || length < 4) return 1;
    wchar_t path[128];
    swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation[0], translation[1], name);
    wchar_t* value = NULL;
    if (!VerQueryValueW(block, path, (void**)&value, &length) || length == 0) return 1;
    put(value);
    put(L"\n");
    return 0;
}

static int stand_in_bootstrapper(void) {
    const wchar_t* key = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    const wchar_t version[] = L"131.0.2903.70";
    if (RegSetKeyValueW(HKEY_CURRENT_USER, key, L"pv", REG_SZ, version, sizeof version) != ERROR_SUCCESS) return 1;
    HANDLE file = CreateFileW(L"C:\\bootstrapper-ran.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 1;
    const wchar_t* line = GetCommandLineW();
    DWORD written = 0;
    BOOL ok = WriteFile(file, line, (DWORD)(wcslen(line) * sizeof *line), &written, NULL);
    CloseHandle(file);
    return ok ? 0 : 1;
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && wcscmp(argv[1], L"texts") == 0) {
        wanted_title = argv[2];
        EnumWindows(put_window, 0);
        return 0;
    }
    if (argc == 4 && wcscmp(argv[1], L"version") == 0) return version_value(argv[2], argv[3]);
    if (argc == 3 && wcscmp(argv[1], L"wait") == 0) {
        for (int i = 0; i < 3000 && GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
        return 0;
    }
    if (argc >= 2 && _wcsicmp(argv[1], L"/silent") == 0) return stand_in_bootstrapper();
    put(L"usage: setup-probe texts TITLE | version FILE NAME | wait FILE | /silent /install\n");
    return 2;
}
