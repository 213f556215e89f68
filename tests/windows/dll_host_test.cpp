// Loads zor_math.dll the way a host does and checks what the host sees:
// the export table, the imports, the version resource, arithmetic in
// SSE2 doubles, and load, thread end and unload.
//
//   dll_host_test <path of zor_math.dll>
#include <malloc.h>
#include <windows.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "check.h"
#include "zor_math.h"

namespace {

// The export table, in ordinal order.
struct Export {
  int ordinal;
  const char* name;
};
const Export kExports[] = {
#define ZOR_MATH_EXPORT(ordinal, name) {ordinal, #name},
#include "zor_math_exports.inc"
#undef ZOR_MATH_EXPORT
};
constexpr int kExportCount = sizeof kExports / sizeof kExports[0];
static_assert(kExportCount == 36, "the export table lists 36 names");

const char* g_library_path = nullptr;

// The loaded image's PE headers and directories.
class Image {
 public:
  explicit Image(HMODULE module)
      : base_(reinterpret_cast<const BYTE*>(module)) {}

  const IMAGE_NT_HEADERS32& Headers() const {
    const auto& dos = *reinterpret_cast<const IMAGE_DOS_HEADER*>(base_);
    return *reinterpret_cast<const IMAGE_NT_HEADERS32*>(base_ + dos.e_lfanew);
  }
  const IMAGE_DATA_DIRECTORY& Directory(int index) const {
    return Headers().OptionalHeader.DataDirectory[index];
  }
  template <class T>
  const T* At(DWORD rva) const {
    return reinterpret_cast<const T*>(base_ + rva);
  }

 private:
  const BYTE* base_;
};

// DLL names compare without regard to case.
std::string Upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::wstring ModulePath(HMODULE module) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return std::wstring(path, length);
}

void ResolvesEveryExportByNameAndOrdinal(HMODULE library) {
  for (const Export& e : kExports) {
    const FARPROC by_name = GetProcAddress(library, e.name);
    const FARPROC by_ordinal =
        GetProcAddress(library, MAKEINTRESOURCEA(e.ordinal));
    if (!CHECK(by_name != nullptr)) std::printf("  missing: %s\n", e.name);
    if (!CHECK(by_name == by_ordinal))
      std::printf("  ordinal %d is not %s\n", e.ordinal, e.name);
    // cdecl names carry no decoration: neither a leading underscore nor
    // an argument size.
    CHECK(GetProcAddress(library, (std::string("_") + e.name).c_str()) ==
          nullptr);
  }
  CHECK(GetProcAddress(library, "Backward_Prop") ==
        GetProcAddress(library, MAKEINTRESOURCEA(1)));
  CHECK(GetProcAddress(library, "mtra") ==
        GetProcAddress(library, MAKEINTRESOURCEA(36)));
  CHECK(GetProcAddress(library, MAKEINTRESOURCEA(37)) == nullptr);
}

void ExportDirectoryHoldsExactlyTheTable(HMODULE library) {
  const Image image(library);
  const IMAGE_DATA_DIRECTORY& directory =
      image.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  if (!CHECK(directory.Size != 0)) return;
  const auto& exports =
      *image.At<IMAGE_EXPORT_DIRECTORY>(directory.VirtualAddress);
  CHECK_EQ(Upper(image.At<char>(exports.Name)), std::string("ZOR_MATH.DLL"));
  CHECK_EQ(exports.Base, 1ul);
  CHECK_EQ(exports.NumberOfFunctions, static_cast<DWORD>(kExportCount));
  if (!CHECK_EQ(exports.NumberOfNames, static_cast<DWORD>(kExportCount)))
    return;
  const DWORD* names = image.At<DWORD>(exports.AddressOfNames);
  const WORD* ordinals = image.At<WORD>(exports.AddressOfNameOrdinals);
  const DWORD* functions = image.At<DWORD>(exports.AddressOfFunctions);
  // The name table is sorted by byte value, which is also the order of
  // the export table: name k has the k-th ordinal.
  for (int k = 0; k < kExportCount; ++k) {
    CHECK_EQ(std::string(image.At<char>(names[k])),
             std::string(kExports[k].name));
    CHECK_EQ(ordinals[k] + exports.Base,
             static_cast<DWORD>(kExports[k].ordinal));
    // An address inside the export directory would be a forwarder.
    const DWORD rva = functions[ordinals[k]];
    CHECK(rva != 0 && (rva < directory.VirtualAddress ||
                       rva >= directory.VirtualAddress + directory.Size));
  }
}

void ImportsOnlySystemLibraries(HMODULE library) {
  const Image image(library);
  CHECK_EQ(image.Headers().FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
  CHECK((image.Headers().FileHeader.Characteristics & IMAGE_FILE_DLL) != 0);
  std::set<std::string> imported;
  const IMAGE_DATA_DIRECTORY& directory =
      image.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  for (auto* entry =
           image.At<IMAGE_IMPORT_DESCRIPTOR>(directory.VirtualAddress);
       directory.Size != 0 && entry->Name != 0; ++entry) {
    imported.insert(Upper(image.At<char>(entry->Name)));
  }
  const std::set<std::string> expected = {"KERNEL32.DLL", "MSVCRT.DLL",
                                          "USER32.DLL"};
  if (!CHECK(imported == expected)) {
    for (const std::string& name : imported)
      std::printf("  imports %s\n", name.c_str());
  }
  CHECK_EQ(image.Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0ul);
}

// Looks up one value of the version resource.
const void* QueryVersion(const std::string& block, const wchar_t* path,
                         UINT* size) {
  void* value = nullptr;
  *size = 0;
  return VerQueryValueW(block.data(), path, &value, size) ? value : nullptr;
}

// The keys of the one string table, read from the resource's own layout:
// each node is {length, value length, type, key, padding, value, children}.
std::set<std::wstring> StringTableKeys(const std::string& block,
                                       int* table_count) {
  auto align = [](size_t offset) { return (offset + 3) & ~size_t{3}; };
  struct Node {
    const BYTE* start;
    WORD length, value_length;
    std::wstring key;
    size_t children;  // offset of the first child from start
  };
  auto read = [&](const BYTE* p) {
    Node node{p, 0, 0, {}, 0};
    std::memcpy(&node.length, p, 2);
    std::memcpy(&node.value_length, p + 2, 2);
    WORD type;
    std::memcpy(&type, p + 4, 2);
    node.key = reinterpret_cast<const wchar_t*>(p + 6);
    const size_t value = align(6 + 2 * (node.key.size() + 1));
    // Text values count their length in characters, binary ones in bytes.
    node.children = align(value + node.value_length * (type == 1 ? 2 : 1));
    return node;
  };
  std::set<std::wstring> keys;
  *table_count = 0;
  const Node root = read(reinterpret_cast<const BYTE*>(block.data()));
  for (size_t off = root.children; off < root.length;) {
    const Node info = read(root.start + off);
    if (info.key == L"StringFileInfo") {
      for (size_t t = info.children; t < info.length;) {
        const Node table = read(info.start + t);
        ++*table_count;
        for (size_t s = table.children; s < table.length;) {
          const Node string = read(table.start + s);
          keys.insert(string.key);
          s = align(s + string.length);
        }
        t = align(t + table.length);
      }
    }
    off = align(off + info.length);
  }
  return keys;
}

void CarriesTheVersionResource(HMODULE library) {
  const std::wstring path = ModulePath(library);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (!CHECK(size != 0)) return;
  std::string block(size, '\0');
  if (!CHECK(GetFileVersionInfoW(path.c_str(), 0, size, block.data()))) return;

  UINT length;
  const auto* fixed =
      static_cast<const VS_FIXEDFILEINFO*>(QueryVersion(block, L"\\", &length));
  if (!CHECK(fixed != nullptr && length == sizeof(VS_FIXEDFILEINFO))) return;
  // The version of the public header's macros, as major.minor.patch.0.
  constexpr DWORD kVersionMS =
      (ZOR_MATH_VERSION_MAJOR << 16) | ZOR_MATH_VERSION_MINOR;
  constexpr DWORD kVersionLS = ZOR_MATH_VERSION_PATCH << 16;
  CHECK_EQ(fixed->dwSignature, 0xFEEF04BDul);
  CHECK_EQ(fixed->dwFileVersionMS, kVersionMS);
  CHECK_EQ(fixed->dwFileVersionLS, kVersionLS);
  CHECK_EQ(fixed->dwProductVersionMS, kVersionMS);
  CHECK_EQ(fixed->dwProductVersionLS, kVersionLS);
  CHECK_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask,
           static_cast<DWORD>(VS_FF_SPECIALBUILD));
  CHECK_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
  CHECK_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  CHECK_EQ(fixed->dwFileSubtype, 0ul);

  // One translation: U.S. English, Unicode.
  const auto* translation = static_cast<const WORD*>(
      QueryVersion(block, L"\\VarFileInfo\\Translation", &length));
  if (CHECK(translation != nullptr && length == 4)) {
    CHECK_EQ(translation[0], 0x0409);
    CHECK_EQ(translation[1], 1200);
  }

  const std::wstring version = std::to_wstring(ZOR_MATH_VERSION_MAJOR) + L", " +
                               std::to_wstring(ZOR_MATH_VERSION_MINOR) + L", " +
                               std::to_wstring(ZOR_MATH_VERSION_PATCH) + L", 0";
  const struct {
    const wchar_t* key;
    const wchar_t* value;
  } strings[] = {
      {L"Comments", L""},
      {L"FileDescription", L"zor_math DLL"},
      {L"FileVersion", version.c_str()},
      {L"InternalName", L"zor_math"},
      {L"OriginalFilename", L"zor_math.DLL"},
      {L"PrivateBuild", L""},
      {L"ProductName", L"zor_math DLL"},
      {L"ProductVersion", version.c_str()},
      {L"SpecialBuild", L"2003.04.14"},
  };
  std::set<std::wstring> expected_keys;
  for (const auto& s : strings) {
    expected_keys.insert(s.key);
    const std::wstring query =
        std::wstring(L"\\StringFileInfo\\040904B0\\") + s.key;
    const auto* value = static_cast<const wchar_t*>(
        QueryVersion(block, query.c_str(), &length));
    if (!CHECK(value != nullptr) || !CHECK(std::wstring(value) == s.value)) {
      std::printf("  %ls: %ls\n", s.key,
                  value != nullptr ? value : L"(missing)");
    }
  }
  int table_count;
  CHECK(StringTableKeys(block, &table_count) == expected_keys);
  CHECK_EQ(table_count, 1);
}

void ComputesInSse2Doubles(HMODULE library) {
  // Summed over k with a rounding after each step, 1 + 2^-53 - 1 is 0; in
  // x87 extended precision it would be 2^-53.
  const auto multiply = reinterpret_cast<decltype(&::mmul)>(
      reinterpret_cast<void*>(GetProcAddress(library, "mmul")));
  if (!CHECK(multiply != nullptr)) return;
  const double row[3] = {1.0, 0x1p-53, -1.0}, column[3] = {1.0, 1.0, 1.0};
  double product = -1.0;
  CHECK_EQ(multiply(row, column, &product, 1, 3, 3, 1), 0);
  CHECK_EQ(product, 0.0);
}

size_t HeapBytesInUse() {
  size_t used = 0;
  _HEAPINFO entry{};
  while (_heapwalk(&entry) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) used += entry._size;
  }
  return used;
}

DWORD WINAPI CallScopedExport(void* gaussj) {
  // GAUSSJ opens the module-state scope and takes scratch memory: both
  // give the thread per-thread state in the library.
  double value = 4.0, rhs = 2.0;
  double* matrix[1] = {&value};
  double* rhs_rows[1] = {&rhs};
  reinterpret_cast<decltype(&::GAUSSJ)>(gaussj)(matrix, 1, rhs_rows, 1);
  return 0;
}

void RunThread(FARPROC entry) {
  const HANDLE thread = CreateThread(
      nullptr, 0, CallScopedExport, reinterpret_cast<void*>(entry), 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

void EndedThreadsLeaveNothingBehind(HMODULE library) {
  const FARPROC gaussj = GetProcAddress(library, "GAUSSJ");
  if (!CHECK(gaussj != nullptr)) return;
  for (int i = 0; i < 20; ++i) RunThread(gaussj);
  const size_t before = HeapBytesInUse();
  constexpr int kThreads = 400;
  for (int i = 0; i < kThreads; ++i) RunThread(gaussj);
  const size_t after = HeapBytesInUse();
  // Anything kept per ended thread would add at least kThreads blocks.
  if (!CHECK(after < before + kThreads)) {
    std::printf("  heap in use grew from %zu to %zu bytes over %d threads\n",
                before, after, kThreads);
  }
}

void UnloadsAndLoadsAgain(HMODULE library) {
  // A thread-local with a destructor would pin the library in memory.
  CHECK(FreeLibrary(library));
  CHECK(GetModuleHandleA("zor_math.dll") == nullptr);
  const HMODULE again = LoadLibraryA(g_library_path);
  if (!CHECK(again != nullptr)) return;
  ComputesInSse2Doubles(again);
  CHECK(FreeLibrary(again));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: %s <path of zor_math.dll>\n", argv[0]);
    return 2;
  }
  g_library_path = argv[1];
  const HMODULE library = LoadLibraryA(g_library_path);
  if (library == nullptr) {
    std::printf("cannot load %s (error %lu)\n", g_library_path, GetLastError());
    return 1;
  }
  using zor::test::Run;
  Run("ResolvesEveryExportByNameAndOrdinal",
      [&] { ResolvesEveryExportByNameAndOrdinal(library); });
  Run("ExportDirectoryHoldsExactlyTheTable",
      [&] { ExportDirectoryHoldsExactlyTheTable(library); });
  Run("ImportsOnlySystemLibraries",
      [&] { ImportsOnlySystemLibraries(library); });
  Run("CarriesTheVersionResource", [&] { CarriesTheVersionResource(library); });
  Run("ComputesInSse2Doubles", [&] { ComputesInSse2Doubles(library); });
  Run("EndedThreadsLeaveNothingBehind",
      [&] { EndedThreadsLeaveNothingBehind(library); });
  Run("UnloadsAndLoadsAgain", [&] { UnloadsAndLoadsAgain(library); });
  return zor::test::ExitStatus();
}
