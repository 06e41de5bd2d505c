// The child that child_process_test.exe starts through the host's
// ChildProcess: a console program of ours whose behaviour is chosen by its
// first argument.
//
//   args ARG...          writes each argument as the C run-time split the
//                        command line, as UTF-8, each followed by a NUL
//   fail STATUS LINE...  writes the lines to standard error, exits with STATUS
//   crash                dies of an access violation
//   bytes N              writes N bytes: byte i is i * 7 mod 251
//   input                writes how many bytes standard input held
//   hang                 writes its process id in ten digits, then waits
//                        for ever
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
    const int length = static_cast<int>(std::wcslen(text));
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

bool put(const void* data, std::size_t size) {
    return std::fwrite(data, 1, size, stdout) == size;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    bool written = true;

    if (mode == L"args") {
        for (int i = 2; i < argc; ++i) {
            const std::string argument = utf8(argv[i]);
            written = written && put(argument.data(), argument.size() + 1);
        }
    } else if (mode == L"fail" && argc > 2) {
        for (int i = 3; i < argc; ++i)
            std::fprintf(stderr, "%s\n", utf8(argv[i]).c_str());
        return std::wcstol(argv[2], nullptr, 10);
    } else if (mode == L"crash") {
        // No handler is installed; the process ends with the exception's status.
        SetErrorMode(SEM_NOGPFAULTERRORBOX);
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    } else if (mode == L"bytes" && argc > 2) {
        const long count = std::wcstol(argv[2], nullptr, 10);
        std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
        for (long i = 0; i < count; ++i)
            bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 7 % 251);
        written = put(bytes.data(), bytes.size());
    } else if (mode == L"input") {
        long count = 0;
        while (std::fgetc(stdin) != EOF)
            ++count;
        written = std::printf("%ld", count) > 0;
    } else if (mode == L"hang") {
        written = std::printf("%010lu", GetCurrentProcessId()) > 0 && std::fflush(stdout) == 0;
        Sleep(INFINITE);
    } else {
        std::fputs("child_program: unknown mode\n", stderr);
        return 2;
    }
    return written && std::fflush(stdout) == 0 ? 0 : 3;
}
