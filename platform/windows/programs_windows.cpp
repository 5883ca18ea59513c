#include <windows.h>

#include <string>

#include "platform/programs.hpp"

namespace tallyhand::platform {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// What follows the program's own name on the command line this process was
// given, leading blank included. The name is read as CreateProcess and the C
// runtime read it: a quoted name ends at the next quote, a bare one at the
// first blank or tab.
const wchar_t* arguments_after_program(const wchar_t* line) {
    const wchar_t* p = line;
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"') ++p;
        if (*p) ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    return p;
}

}  // namespace

Result<fs::path, std::error_code> running_executable() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return err(last_error());
        // A full buffer means the path was cut short.
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

Result<int, std::error_code> run_in_place(const fs::path& program, char** /*argv*/) {
    // Windows has no exec: the desktop program runs as a child and this
    // process waits for it. Its arguments are the ones this process received,
    // taken from the wide command line as they were written, so no quoting or
    // code page conversion can change them on the way.
    std::wstring line = L"\"" + program.wstring() + L"\"" + arguments_after_program(::GetCommandLineW());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // The environment (null: this process's own) and the working folder are inherited.
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return err(last_error());
    ::CloseHandle(pi.hThread);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    if (!::GetExitCodeProcess(pi.hProcess, &code)) code = 1;
    ::CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

}  // namespace tallyhand::platform
