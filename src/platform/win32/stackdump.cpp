/*
 * Writes the calling thread's stack to the log, with a function name and offset for each frame
 * where one can be found. Return addresses are captured first; then, under one lock, each is
 * looked up in the program's own symbol table and, failing that, in dbghelp. The own table is read
 * from the program file at the first lookup and kept sorted by address, so a lookup is a binary
 * search. A frame that neither source knows is logged as a bare address.
 */
#include "platform/stackdump.h"

#include <windows.h>
#include <dbghelp.h>
#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"

namespace orvalis {
namespace {

constexpr int kMaxFrames = 64;

// dbghelp is single-threaded: every call goes through this lock, which also
// guards the loading of the program's own symbols.
std::mutex& dbghelpMu() {
  static std::mutex mu;
  return mu;
}

bool symbolsReady(HANDLE process) {
  // Runs once per process, and a failure is kept too: later dumps then do without dbghelp rather
  // than try again.
  static bool ready = [process] {
    ::SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
    return ::SymInitialize(process, nullptr, TRUE) != 0;
  }();
  return ready;
}

struct OwnSymbol {
  std::uintptr_t addr;
  std::string name;
};

// dbghelp reads PDB files and export names, not the COFF symbol table that
// the MinGW linkers leave in the program file; without this the program's own
// frames would be bare addresses. The table is not mapped, so it is read
// from the file, once.
std::vector<OwnSymbol> loadOwnSymbols() {
  // The module handle of the program is the address its image is loaded at, so the headers can be
  // read straight from memory.
  const auto* base = reinterpret_cast<const std::uint8_t*>(::GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const DWORD tableAt = nt->FileHeader.PointerToSymbolTable;
  const DWORD count = nt->FileHeader.NumberOfSymbols;
  if (tableAt == 0 || count == 0) return {};

  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, 260 to
    // 520 and on, until the path fits.
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::vector<char> table(static_cast<std::size_t>(count) * IMAGE_SIZEOF_SYMBOL);
  std::uint32_t stringsSize = 0;
  // The string table follows the last symbol record directly, so reading on from there gives its
  // size. An error here yields an empty list, and the frames fall to dbghelp.
  if (!in.seekg(tableAt) || !in.read(table.data(), static_cast<std::streamsize>(table.size())) ||
      !in.read(reinterpret_cast<char*>(&stringsSize), sizeof stringsSize)) {
    return {};
  }
  // The string table's size counts its own four bytes.
  std::string strings(stringsSize > 4 ? stringsSize - 4 : 0, '\0');
  if (!in.read(strings.data(), static_cast<std::streamsize>(strings.size()))) return {};

  const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
  const int sectionCount = nt->FileHeader.NumberOfSections;
  std::vector<OwnSymbol> out;
  for (DWORD i = 0; i < count; ++i) {
    IMAGE_SYMBOL sym;
    std::memcpy(&sym, table.data() + static_cast<std::size_t>(i) * IMAGE_SIZEOF_SYMBOL, IMAGE_SIZEOF_SYMBOL);
    const DWORD aux = sym.NumberOfAuxSymbols;
    const int section = sym.SectionNumber;
    const bool named = sym.StorageClass == IMAGE_SYM_CLASS_EXTERNAL || sym.StorageClass == IMAGE_SYM_CLASS_STATIC;
    // Section numbers count from 1; zero and negative ones mark undefined, absolute and debug
    // symbols, which have no section header to look up.
    if (named && section > 0 && section <= sectionCount &&
        (sections[section - 1].Characteristics & IMAGE_SCN_CNT_CODE)) {
      std::string name;
      // A name of up to 8 bytes sits in the record itself, with no zero byte when it fills all 8.
      // A longer one is an offset into the string table.
      if (sym.N.Name.Short != 0) {
        name.assign(reinterpret_cast<const char*>(sym.N.ShortName),
                    strnlen(reinterpret_cast<const char*>(sym.N.ShortName), 8));
      } else if (sym.N.Name.Long >= 4 && sym.N.Name.Long - 4 < strings.size()) {
        // Offsets count from the table's size field, which strings leaves out: offset 4 is
        // strings[0].
        name = strings.c_str() + (sym.N.Name.Long - 4);
      }
      // Section names (".text") mark where a section starts, not a function.
      if (!name.empty() && name[0] != '.') {
        // Value is relative to the section: base 0x140000000, section at 0x1000 and value 0x250
        // give 0x140001250.
        out.push_back({reinterpret_cast<std::uintptr_t>(base) + sections[section - 1].VirtualAddress + sym.Value,
                       std::move(name)});
      }
    }
    // Auxiliary records take up table slots but are not symbols: with one after record 10, i
    // becomes 11 here and the loop goes on at 12.
    i += aux;
  }
  // ownSymbolAt's binary search needs this order.
  std::sort(out.begin(), out.end(), [](const OwnSymbol& a, const OwnSymbol& b) { return a.addr < b.addr; });
  return out;
}

struct Named {
  std::string name;
  std::uintptr_t offset;
};

// The program's own function around addr, demangled; none outside the
// program's image or before its first symbol.
std::optional<Named> ownSymbolAt(std::uintptr_t addr) {
  static const std::vector<OwnSymbol> symbols = loadOwnSymbols();
  const auto* base = reinterpret_cast<const std::uint8_t*>(::GetModuleHandleW(nullptr));
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  if (addr < start || addr >= start + nt->OptionalHeader.SizeOfImage) return std::nullopt;
  // Finds the first symbol past addr, then steps back one. With symbols at 0x1000 and 0x1400,
  // 0x1450 gives the second with offset 0x50.
  auto it = std::upper_bound(symbols.begin(), symbols.end(), addr,
                             [](std::uintptr_t a, const OwnSymbol& s) { return a < s.addr; });
  if (it == symbols.begin()) return std::nullopt;
  --it;
  int status = 0;
  // Fails for names that are not mangled C++, which are then used as they stand. The buffer comes
  // from malloc, hence the free below; freeing null does nothing.
  char* demangled = abi::__cxa_demangle(it->name.c_str(), nullptr, nullptr, &status);
  Named named{status == 0 && demangled ? demangled : it->name, addr - it->addr};
  std::free(demangled);
  return named;
}

}  // namespace

void DumpStackToLog() {
  void* frames[kMaxFrames];
  const USHORT n = ::CaptureStackBackTrace(0, kMaxFrames, frames, nullptr);
  log::Printf("stack trace (%d frames):", static_cast<int>(n));

  std::lock_guard lock(dbghelpMu());
  HANDLE process = ::GetCurrentProcess();
  const bool symbols = symbolsReady(process);
  // SYMBOL_INFO ends in a one-character name array, and dbghelp writes the name on past it into
  // the extra room.
  alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + MAX_SYM_NAME];
  for (USHORT i = 0; i < n; ++i) {
    const auto addr = reinterpret_cast<DWORD64>(frames[i]);
    auto* sym = reinterpret_cast<SYMBOL_INFO*>(storage);
    sym->SizeOfStruct = sizeof(SYMBOL_INFO);
    sym->MaxNameLen = MAX_SYM_NAME;
    DWORD64 offset = 0;
    if (auto own = ownSymbolAt(static_cast<std::uintptr_t>(addr))) {
      log::Printf("  #%d %s+0x%llx [%p]", static_cast<int>(i), own->name.c_str(),
                  static_cast<unsigned long long>(own->offset), frames[i]);
    } else if (symbols && ::SymFromAddr(process, addr, &offset, sym)) {
      log::Printf("  #%d %s+0x%llx [%p]", static_cast<int>(i), sym->Name,
                  static_cast<unsigned long long>(offset), frames[i]);
    } else {
      log::Printf("  #%d %p", static_cast<int>(i), frames[i]);
    }
  }
}

}  // namespace orvalis
