// The shared library's dynamic symbol table: exactly the 36 entry points
// leave it, and calls between them bind inside the library.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// The entry points, from the export table.
const std::set<std::string> kEntryPoints = {
#define ZOR_MATH_EXPORT(ordinal, name) #name,
#include "zor_math_exports.inc"
#undef ZOR_MATH_EXPORT
};

// The parts of a 64-bit ELF shared object that matter here.
class SharedObject {
 public:
  explicit SharedObject(const char* path) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
  }

  // A 64-bit ELF file whose section headers lie inside it. An empty file
  // (one that could not be read) is not.
  bool IsElf64() const {
    if (bytes_.size() < sizeof(Elf64_Ehdr) ||
        std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0 ||
        bytes_[EI_CLASS] != ELFCLASS64) {
      return false;
    }
    const Elf64_Ehdr& header = Header();
    return header.e_shentsize == sizeof(Elf64_Shdr) &&
           header.e_shoff <= bytes_.size() &&
           header.e_shnum <=
               (bytes_.size() - header.e_shoff) / sizeof(Elf64_Shdr);
  }
  std::size_t size() const { return bytes_.size(); }

  template <class T>
  const T* At(std::size_t offset) const {
    return reinterpret_cast<const T*>(bytes_.data() + offset);
  }
  const Elf64_Ehdr& Header() const { return *At<Elf64_Ehdr>(0); }
  const Elf64_Shdr& Section(std::size_t i) const {
    return *At<Elf64_Shdr>(Header().e_shoff + i * Header().e_shentsize);
  }
  const Elf64_Shdr* FindSection(Elf64_Word type) const {
    for (std::size_t i = 0; i < Header().e_shnum; ++i) {
      if (Section(i).sh_type == type) return &Section(i);
    }
    return nullptr;
  }

  struct Symbol {
    std::string name;
    bool defined;
    unsigned char binding, visibility;
  };
  std::vector<Symbol> DynamicSymbols() const {
    std::vector<Symbol> symbols;
    const Elf64_Shdr* dynsym = FindSection(SHT_DYNSYM);
    if (dynsym == nullptr) return symbols;
    const Elf64_Shdr& strtab = Section(dynsym->sh_link);
    for (std::size_t off = 0; off < dynsym->sh_size; off += sizeof(Elf64_Sym)) {
      const Elf64_Sym& s = *At<Elf64_Sym>(dynsym->sh_offset + off);
      symbols.push_back(
          {At<char>(strtab.sh_offset + s.st_name), s.st_shndx != SHN_UNDEF,
           static_cast<unsigned char>(ELF64_ST_BIND(s.st_info)),
           static_cast<unsigned char>(ELF64_ST_VISIBILITY(s.st_other))});
    }
    return symbols;
  }

  // Names of the dynamic symbols that relocations refer to.
  std::set<std::string> RelocatedSymbols() const {
    std::set<std::string> names;
    const std::vector<Symbol> symbols = DynamicSymbols();
    for (std::size_t i = 0; i < Header().e_shnum; ++i) {
      const Elf64_Shdr& section = Section(i);
      if (section.sh_type != SHT_RELA) continue;
      for (std::size_t off = 0; off < section.sh_size;
           off += sizeof(Elf64_Rela)) {
        const Elf64_Rela& r = *At<Elf64_Rela>(section.sh_offset + off);
        const std::size_t index = ELF64_R_SYM(r.r_info);
        if (index != 0 && index < symbols.size()) {
          names.insert(symbols[index].name);
        }
      }
    }
    return names;
  }

  std::string Soname() const {
    const Elf64_Shdr* dynamic = FindSection(SHT_DYNAMIC);
    if (dynamic == nullptr) return {};
    const Elf64_Shdr& strtab = Section(dynamic->sh_link);
    for (std::size_t off = 0; off < dynamic->sh_size;
         off += sizeof(Elf64_Dyn)) {
      const Elf64_Dyn& d = *At<Elf64_Dyn>(dynamic->sh_offset + off);
      if (d.d_tag == DT_SONAME)
        return At<char>(strtab.sh_offset + d.d_un.d_val);
    }
    return {};
  }

 private:
  std::vector<char> bytes_;
};

class ExportTableTest : public ::testing::Test {
 protected:
  // A library file that cannot be read fails every test: nothing is
  // skipped.
  void SetUp() override {
    ASSERT_TRUE(library_.IsElf64())
        << ZOR_MATH_LIBRARY_PATH << " (" << library_.size()
        << " bytes read) is not a readable 64-bit ELF file";
  }
  SharedObject library_{ZOR_MATH_LIBRARY_PATH};
};

TEST_F(ExportTableTest, ExportsExactlyTheEntryPoints) {
  ASSERT_EQ(kEntryPoints.size(), 36u) << "the export table lists 36 names";
  std::set<std::string> exported;
  for (const auto& s : library_.DynamicSymbols()) {
    if (s.defined && s.binding != STB_LOCAL && s.visibility != STV_HIDDEN &&
        s.visibility != STV_INTERNAL) {
      exported.insert(s.name);
    }
  }
  EXPECT_EQ(exported, kEntryPoints);
}

TEST_F(ExportTableTest, CallsBetweenEntryPointsBindInsideTheLibrary) {
  for (const std::string& name : library_.RelocatedSymbols()) {
    EXPECT_EQ(kEntryPoints.count(name), 0u)
        << name << " is reached through the dynamic symbol table";
  }
}

TEST_F(ExportTableTest, CarriesTheMajorVersionInItsSoname) {
  EXPECT_EQ(library_.Soname(), "libzor_math.so.2");
}

}  // namespace
