#include "platform/files.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>

#include "platform/win32/file_owner.h"
#include "platform/win32/text.h"

namespace orvalis::files {
namespace {

std::string sysError(const std::string& op, const std::string& path, DWORD code) {
  return op + " " + path + ": " + win32::ErrorText(code);
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  [[nodiscard]] HANDLE get() const { return h_; }
  [[nodiscard]] bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  // Tells whether the close succeeded, which the destructor can't. The handle is marked invalid
  // either way, so a later close does nothing and returns true.
  bool close() {
    if (!valid()) return true;
    bool ok = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

}  // namespace

std::string Join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // An empty folder adds no separator, which keeps the name relative: "" and "a" give "a", not
  // "\a".
  if (!out.empty() && !isSeparator(out.back())) out.push_back('\\');
  out.append(name);
  return out;
}

std::string Parent(std::string_view path) {
  auto sep = path.find_last_of("\\/");
  return std::string(sep == std::string_view::npos ? std::string_view(".") : path.substr(0, sep));
}

bool Exists(const std::string& path) {
  return ::GetFileAttributesW(win32::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<std::string> ReadAll(const std::string& path) {
  Handle f(::CreateFileW(win32::Wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) return fail(sysError("open", path, ::GetLastError()));
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return fail(sysError("read", path, ::GetLastError()));
    // A successful read of zero bytes is the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

namespace {

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = win32::Utf8(text);
  ::LocalFree(text);
  return out;
}

Result<std::string> readRegular(const std::string& path, std::size_t maxBytes, bool machineWide) {
  // A reparse point (a symbolic link, a junction) is opened as itself and
  // refused, not followed.
  Handle f(::CreateFileW(win32::Wide(path).c_str(), GENERIC_READ | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!f.valid()) return fail(sysError("open", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(f.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(f.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return fail("open " + path + ": not a regular file");
  }
  if (machineWide) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = ::GetSecurityInfo(f.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                       nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return fail(sysError("owner of", path, rc));
    const bool trusted = win32::TrustedFileOwner(owner);
    const std::string who = trusted ? std::string() : sidText(owner);
    ::LocalFree(sd);
    if (!trusted) return fail(path + ": owned by " + who + ", neither an administrator nor the system");
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const std::string tooLarge = "read " + path + ": larger than " + std::to_string(maxBytes) + " bytes";
  if (size > maxBytes) return fail(tooLarge);
  // One byte more than allowed tells a file that grew meanwhile.
  std::string out(maxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), out.data() + got, static_cast<DWORD>(out.size() - got), &n, nullptr)) {
      return fail(sysError("read", path, ::GetLastError()));
    }
    if (n == 0) break;
    got += n;
  }
  if (got > maxBytes) return fail(tooLarge);
  out.resize(got);
  return out;
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  return readRegular(path, maxBytes, false);
}

Result<std::string> ReadMachineFile(const std::string& path, std::size_t maxBytes) {
  return readRegular(path, maxBytes, true);
}

Status MakeFolders(const std::string& path) {
  // Every prefix that ends at a separator, then the whole path; a drive
  // ("C:") or a share's root can't be created and is passed over.
  DWORD lastError = 0;
  std::string lastPart;
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    // For "C:\a\b" the cuts fall at 2, 4 and 6: "C:" is passed over, then "C:\a" and "C:\a\b" are
    // created.
    if (pos != path.size() && !isSeparator(path[pos])) continue;
    const std::string part = path.substr(0, pos);
    if (part.back() == ':' || isSeparator(part.back())) continue;
    if (!::CreateDirectoryW(win32::Wide(part).c_str(), nullptr)) {
      DWORD e = ::GetLastError();
      if (e != ERROR_ALREADY_EXISTS) {
        lastError = e;
        lastPart = part;
      }
    }
  }
  // The outcome is judged by whether the whole path is now a folder. A prefix may refuse creation,
  // say for lack of rights, and still exist, so its error is reported only if the path isn't there
  // in the end.
  DWORD attrs = ::GetFileAttributesW(win32::Wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return fail(lastError != 0 ? sysError("mkdir", lastPart, lastError) : "mkdir " + path + ": not a directory");
  }
  return {};
}

Status ReplaceAtomically(const std::string& path, std::string_view data) {
  static std::atomic<unsigned> counter{0};
  // Without a separator, npos + 1 wraps to 0 and the whole path is the name. The process id and
  // counter keep concurrent writers on separate files.
  const std::string tmp = Join(Parent(path), "." + path.substr(path.find_last_of("\\/") + 1) + "." +
                                                 std::to_string(::GetCurrentProcessId()) + "-" +
                                                 std::to_string(counter++) + ".tmp");
  const std::wstring wtmp = win32::Wide(tmp);
  Handle f(::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) return fail(sysError("create", tmp, ::GetLastError()));
  std::string err;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < data.size()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!::WriteFile(f.get(), data.data() + done, chunk, &n, nullptr) || n == 0) {
      ok = false;
      err = sysError("write", tmp, ::GetLastError());
    }
    done += n;
  }
  // The data must be on disk before the move makes it the file.
  if (ok && !::FlushFileBuffers(f.get())) {
    ok = false;
    err = sysError("sync", tmp, ::GetLastError());
  }
  // close() stands first so that it runs after a failed write too: the file was opened without
  // sharing, and an open handle would block both the move and the delete.
  if (!f.close() && ok) {
    ok = false;
    err = sysError("close", tmp, ::GetLastError());
  }
  if (ok && !::MoveFileExW(wtmp.c_str(), win32::Wide(path).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    err = sysError("rename", path, ::GetLastError());
  }
  if (!ok) {
    ::DeleteFileW(wtmp.c_str());
    return fail(err);
  }
  return {};
}

// A user's LOCALAPPDATA and APPDATA are the user's alone by their ACLs, which
// a new file inherits.
Status ReplacePrivately(const std::string& path, std::string_view data) { return ReplaceAtomically(path, data); }

Status Remove(const std::string& path) {
  if (!::DeleteFileW(win32::Wide(path).c_str())) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return fail(sysError("remove", path, e));
  }
  return {};
}

}  // namespace orvalis::files

namespace orvalis::win32 {
namespace {

// This process's own account is an administrator's: its token is in the
// Administrators group, or it is the filtered token of an administrator
// that has not been elevated.
bool ownAccountIsAdministrator(PSID owner) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  bool admin = false;
  alignas(TOKEN_USER) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size) &&
      ::EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, owner)) {
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    if (::GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size) &&
        type == TokenElevationTypeLimited) {
      admin = true;
    } else {
      BYTE sid[SECURITY_MAX_SID_SIZE];
      DWORD sidSize = sizeof sid;
      BOOL member = FALSE;
      admin = ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize) &&
              ::CheckTokenMembership(nullptr, sid, &member) && member;
    }
  }
  ::CloseHandle(token);
  return admin;
}

}  // namespace

bool TrustedFileOwner(PSID owner) {
  if (!owner || !::IsValidSid(owner)) return false;
  if (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || ::IsWellKnownSid(owner, WinLocalSystemSid)) {
    return true;
  }
  // NT SERVICE\TrustedInstaller, S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID installer = nullptr;
  if (::AllocateAndInitializeSid(&nt, 6, SECURITY_SERVICE_ID_BASE_RID, 956008885, 3418522649, 1831038044,
                                 1853292631, 2271478464, 0, 0, &installer)) {
    const bool same = ::EqualSid(owner, installer) != 0;
    ::FreeSid(installer);
    if (same) return true;
  }
  // The built-in Administrator, S-1-5-21-<machine or domain>-500.
  const UCHAR count = *::GetSidSubAuthorityCount(owner);
  const SID_IDENTIFIER_AUTHORITY* authority = ::GetSidIdentifierAuthority(owner);
  if (count == 5 && std::equal(std::begin(nt.Value), std::end(nt.Value), std::begin(authority->Value)) &&
      *::GetSidSubAuthority(owner, 0) == SECURITY_NT_NON_UNIQUE &&
      *::GetSidSubAuthority(owner, 4) == DOMAIN_USER_RID_ADMIN) {
    return true;
  }
  return ownAccountIsAdministrator(owner);
}

}  // namespace orvalis::win32
