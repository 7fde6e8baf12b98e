/*
 * Reads an ELF file whole into memory and walks its section headers, collecting the names that
 * each dynamic symbol table offers to other objects. Structures are copied out with memcpy, as
 * their offsets in the buffer need not be aligned. A failed check throws with the file's name in
 * front; a file that cannot be opened reads as empty and fails as too short.
 */
#include "ElfSymbols.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace testsupport {

std::set<std::string> exportedDynamicSymbols(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> image((std::istreambuf_iterator<char>(in)), {});
  auto fail = [&](const char* why) { throw std::runtime_error(file + ": " + why); };
  if (image.size() < sizeof(Elf64_Ehdr)) fail("too short");
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    fail("not a 64-bit ELF file");
  auto section = [&](std::size_t index) {
    // Headers lie end to end from e_shoff: with e_shoff 1000 and 64-byte headers, index 2 starts
    // at 1128.
    const std::size_t at = header.e_shoff + index * sizeof(Elf64_Shdr);
    if (index >= header.e_shnum || at + sizeof(Elf64_Shdr) > image.size()) fail("bad section");
    Elf64_Shdr s;
    std::memcpy(&s, image.data() + at, sizeof s);
    if (s.sh_offset + s.sh_size > image.size()) fail("section past the end");
    return s;
  };
  std::set<std::string> names;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symtab = section(i);
    if (symtab.sh_type != SHT_DYNSYM) continue;
    // For a symbol table, sh_link is the index of the section that holds its names.
    const Elf64_Shdr strtab = section(symtab.sh_link);
    for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= symtab.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, image.data() + symtab.sh_offset + at, sizeof sym);
      const unsigned bind = ELF64_ST_BIND(sym.st_info);
      const unsigned visibility = ELF64_ST_VISIBILITY(sym.st_other);
      // An undefined symbol is one the object imports, so it does not count as exported.
      if (sym.st_shndx == SHN_UNDEF ||
          (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE))
        continue;
      if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
      if (sym.st_name >= strtab.sh_size) fail("bad symbol name");
      const char* name = image.data() + strtab.sh_offset + sym.st_name;
      // strnlen ends the name at the table's end if no null byte comes first.
      names.insert(std::string(name, strnlen(name, strtab.sh_size - sym.st_name)));
    }
  }
  return names;
}

}  // namespace testsupport
