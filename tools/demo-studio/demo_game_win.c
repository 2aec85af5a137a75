/* The demo game of the Windows build: a window that shows the game's name and version, read
 * from game-info.txt (two lines, UTF-8) in its current folder, so a player sees that the
 * right game started. It also notes its start in started.log there, which the tests read. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "game_start.h"

static char name[256] = "Jeu inconnu";
static char version[128] = "?";
static wchar_t shown[400];

static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        RECT area;
        GetClientRect(window, &area);
        DrawTextW(dc, shown, -1, &area, DT_CENTER | DT_VCENTER | DT_WORDBREAK);
        EndPaint(window, &paint);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
    (void)previous;
    (void)command_line;
    note_start((unsigned long)GetCurrentProcessId(), name, sizeof name, version, sizeof version);
    wchar_t title[256];
    if (MultiByteToWideChar(CP_UTF8, 0, name, -1, title, 256) == 0) wcscpy(title, L"Jeu");
    wchar_t wide_version[128];
    if (MultiByteToWideChar(CP_UTF8, 0, version, -1, wide_version, 128) == 0) wcscpy(wide_version, L"?");
    _snwprintf(shown, sizeof shown / sizeof shown[0] - 1, L"%ls\n\nversion %ls", title, wide_version);

    WNDCLASSW kind = {0};
    kind.lpfnWndProc = window_procedure;
    kind.hInstance = instance;
    kind.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_ARROW);
    kind.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    kind.lpszClassName = L"VelmoraDemoGame";
    if (!RegisterClassW(&kind)) return 1;
    HWND window = CreateWindowW(kind.lpszClassName, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 480, 270,
                                NULL, NULL, instance, NULL);
    if (window == NULL) return 1;
    ShowWindow(window, show);
    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
