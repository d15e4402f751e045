#include <windows.h>

#include "../log_os.h"
#include "platform/win32/text.h"

namespace orvalis::log::os {
namespace {

HANDLE handle(FileHandle f) { return reinterpret_cast<HANDLE>(f); }

}  // namespace

// One WriteFile per line keeps lines whole across threads. A program
// started without a standard error (from the Start menu) has nowhere to
// write, and that is not an error.
void WriteLine(const std::string& s) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    DWORD n = 0;
    if (!::WriteFile(h, p, static_cast<DWORD>(left), &n, nullptr) || n == 0) return;
    p += n;
    left -= n;
  }
}

void LocalTime(std::time_t t, std::tm& out) { ::localtime_s(&out, &t); }

// FILE_APPEND_DATA alone: every write goes to the end of the file as one
// piece, whoever else appends. Shared for deleting, so that another
// instance can rotate it away while it is open here.
Result<FileHandle> OpenAppend(const std::string& path) {
  HANDLE h = ::CreateFileW(win32::Wide(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("open " + path + ": " + win32::ErrorText(::GetLastError()));
  return reinterpret_cast<FileHandle>(h);
}

Status Append(FileHandle f, const std::string& line) {
  DWORD n = 0;
  if (!::WriteFile(handle(f), line.data(), static_cast<DWORD>(line.size()), &n, nullptr)) {
    return fail(win32::ErrorText(::GetLastError()));
  }
  if (n != line.size()) return fail("short write (disk full?)");
  return {};
}

void Close(FileHandle f) { ::CloseHandle(handle(f)); }

std::optional<std::uint64_t> Size(FileHandle f) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle(f), &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

// A lock of the file's first byte, which every instance asks for alike.
bool Lock(FileHandle f) {
  OVERLAPPED at{};
  return ::LockFileEx(handle(f), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
}

void Unlock(FileHandle f) {
  OVERLAPPED at{};
  ::UnlockFileEx(handle(f), 0, 1, 0, &at);
}

bool SameFile(FileHandle f, const std::string& path) {
  HANDLE named = ::CreateFileW(win32::Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  const bool same = ::GetFileInformationByHandle(handle(f), &a) && ::GetFileInformationByHandle(named, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                    a.nFileIndexLow == b.nFileIndexLow;
  ::CloseHandle(named);
  return same;
}

void Rename(const std::string& from, const std::string& to) {
  (void)::MoveFileExW(win32::Wide(from).c_str(), win32::Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING);
}

void KeepStandardStreams() {}

}  // namespace orvalis::log::os
