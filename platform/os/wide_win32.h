// What the Win32 files of this folder share: UTF-8 to UTF-16 and back, and system errors as exceptions.
// Included only by *_win32.cpp files.
#pragma once

#include <string>
#include <string_view>

namespace tavrinox::os::win32 {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's text for an error code of GetLastError.
std::string error_text(unsigned long code);

// Throws NotFoundError, PermissionError or RuntimeError for `code`, naming `subject`.
[[noreturn]] void fail(std::string_view subject, unsigned long code);
[[noreturn]] void fail_with_last_error(std::string_view subject);

} // namespace tavrinox::os::win32
