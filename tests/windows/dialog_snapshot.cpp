// Shows the plug-in's settings dialog as the host would and saves a picture
// of it as a 24-bit BMP once it has painted, then cancels it. Not a test:
// scripts/dialog-screenshot.sh runs it under Wine on a virtual display.
//
// Usage: dialog_snapshot.exe LIBRARY OUTPUT.bmp
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "plugin/plugin_table.h"
#include "tests/windows/dialog_user.h"

using namespace lumareel;

namespace {

std::wstring output_path;
bool saved = false;

// The screen's pixels under `window` (frame and caption included) as a BMP.
bool save_window(HWND window, const std::wstring& path) {
    RECT r;
    GetWindowRect(window, &r);
    const int width = r.right - r.left, height = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
    SelectObject(memory, old);

    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biHeight = height; // bottom-up, as BMP files store it
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    const DWORD row = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(row) * height);
    const int rows = GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(),
                               reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (rows != height)
        return false;

    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42; // "BM"
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    std::FILE* out = _wfopen(path.c_str(), L"wb");
    if (out == nullptr)
        return false;
    std::fwrite(&file, sizeof file, 1, out);
    std::fwrite(&info, sizeof info, 1, out);
    std::fwrite(pixels.data(), 1, pixels.size(), out);
    return std::fclose(out) == 0;
}

void CALLBACK capture(HWND dialog, UINT, UINT_PTR timer, DWORD) {
    KillTimer(dialog, timer);
    saved = save_window(dialog, output_path);
    click(dialog, IDCANCEL);
}

// The dialog as a user sees it while working in it: the active window, its
// caption drawn active. On a virtual display with no window manager, Wine
// leaves a new window inactive until something activates it.
void CALLBACK activate(HWND dialog, UINT, UINT_PTR timer, DWORD) {
    KillTimer(dialog, timer);
    SetForegroundWindow(dialog);
    SetActiveWindow(dialog);
    SendMessageW(dialog, WM_NCACTIVATE, TRUE, 0);
    RedrawWindow(dialog, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    SetTimer(dialog, 2, 1000, capture);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: dialog_snapshot.exe LIBRARY OUTPUT.bmp\n");
        return 2;
    }
    output_path = argv[2];
    HMODULE library = LoadLibraryW(argv[1]);
    if (library == nullptr)
        return 1;
    auto get = reinterpret_cast<GetOutputPluginTableFn>(
        reinterpret_cast<void*>(GetProcAddress(library, get_output_plugin_table_symbol)));
    OutputPluginTable* table = get();
    // Let the dialog paint itself (and its controls) before the picture.
    const DialogRun run = drive_dialog([&] { table->show_config(nullptr, library); },
                                       [](HWND dialog) { SetTimer(dialog, 1, 1000, activate); });
    FreeLibrary(library);
    return run.appeared && saved ? 0 : 1;
}
