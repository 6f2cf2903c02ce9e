// Loading: read the input file whole, let LLVM's Object library parse it,
// pick the code section and collect the text symbols.
//
// LLVM's generic ObjectFile accessors are convenient but not safe on bad
// input: on a malformed ELF .symtab they end in report_fatal_error, and they
// hide the raw header fields behind their own conventions. So ELF and COFF/PE
// files are read through ELFFile and COFFObjectFile directly, taking every
// value from the raw fields (e_entry, sh_addr, ImageBase + VirtualAddress,
// VirtualSize, ...) and only through calls that return Expected. Mach-O and
// XCOFF files, which load as Unknown, go through the generic accessors.
// Where LLVM 14 itself reads past a table (the extent of a COFF symbol
// table, the XCOFF symbol walk, unterminated Mach-O names) the bound is
// checked here, and the PE data directories, which loading never reads, are
// hidden from it.
//
// Each container is wrapped in a small reader class with the same members
// (entry, sections, section data, text symbols); one template runs the
// common steps over any of them. A symbol table that cannot be read at all
// counts as no symbols, because collecting symbols never fails a load.
//
// The file's bytes live in one vector; LLVM's view points into it, nothing is
// copied but the chosen section's bytes and the kept names, and the vector is
// freed before returning.
#include <llvm/BinaryFormat/Magic.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Object/MachO.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Object/XCOFFObjectFile.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/ErrorHandling.h>
#include <llvm/Support/MemoryBuffer.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>

#include "frontend/frontend.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/utf8.h"

namespace vesk {

std::string_view binary_format_name(BinaryFormat format) {
  switch (format) {
    case BinaryFormat::Elf: return "Elf";
    case BinaryFormat::Pe: return "Pe";
    case BinaryFormat::Unknown: break;
  }
  return "Unknown";
}

namespace {

namespace object = llvm::object;
using Bytes = std::span<const uint8_t>;

// LLVM joins several errors with line feeds; the driver prints one line.
std::string error_text(llvm::Error error) {
  std::string text = llvm::toString(std::move(error));
  std::string flat;
  flat.reserve(text.size());
  for (const char c : text) {
    if (c == '\n')
      flat += "; ";
    else
      flat += c;
  }
  return flat;
}

template <typename T>
std::optional<T> value_or_none(llvm::Expected<T> expected) {
  if (!expected) {
    llvm::consumeError(expected.takeError());
    return std::nullopt;
  }
  return std::move(*expected);
}

std::optional<std::string_view> as_view(std::optional<llvm::StringRef> ref) {
  if (!ref) return std::nullopt;
  return std::string_view(ref->data(), ref->size());
}

struct SectionInfo {
  std::optional<std::string_view> name;  // nullopt when the reader cannot give it
  uint64_t address = 0;
  uint64_t size = 0;
};

// ---------------------------------------------------------------- ELF

template <typename ELFT>
class ElfReader {
 public:
  using Shdr = typename ELFT::Shdr;

  ElfReader(const object::ELFFile<ELFT>& file, llvm::ArrayRef<Shdr> sections)
      : file_(file), sections_(sections) {
    shstrtab_ = value_or_none(file.getSectionStringTable(sections));
  }

  BinaryFormat format() const { return BinaryFormat::Elf; }
  uint64_t entry() const { return file_.getHeader().e_entry; }
  std::string_view text_name() const { return ".text"; }
  size_t section_count() const { return sections_.size(); }

  SectionInfo section(size_t index) const {
    const Shdr& shdr = sections_[index];
    SectionInfo info{std::nullopt, shdr.sh_addr, shdr.sh_size};
    if (shstrtab_) info.name = as_view(value_or_none(file_.getSectionName(shdr, *shstrtab_)));
    return info;
  }

  Result<Bytes> section_data(size_t index) const {
    const Shdr& shdr = sections_[index];
    if (shdr.sh_type == llvm::ELF::SHT_NOBITS) return Bytes{};
    // LLVM's own message for this names offsets and sizes; ours is fixed text.
    const uint64_t file_size = file_.getBufSize();
    const uint64_t offset = shdr.sh_offset;
    const uint64_t size = shdr.sh_size;
    if (size > file_size || offset > file_size - size)
      return Error{"Invalid ELF section size or offset"};
    auto contents = file_.getSectionContents(shdr);
    if (!contents) return Error{error_text(contents.takeError())};
    return Bytes(contents->data(), contents->size());
  }

  // Calls `emit(address, name)` for every function symbol of the first
  // SHT_SYMTAB section, in table order; the name is nullopt when unreadable.
  template <typename Emit>
  void text_symbols(Emit&& emit) const {
    const Shdr* symtab = nullptr;
    for (const Shdr& shdr : sections_) {
      if (shdr.sh_type == llvm::ELF::SHT_SYMTAB) {
        symtab = &shdr;
        break;
      }
    }
    if (!symtab) return;
    // symbols() checks entry size, bounds and alignment of the whole table.
    auto symbols = value_or_none(file_.symbols(symtab));
    if (!symbols) return;
    const std::optional<llvm::StringRef> strtab =
        value_or_none(file_.getStringTableForSymtab(*symtab, sections_));
    for (const auto& sym : *symbols) {
      const unsigned type = sym.getType();
      if (type != llvm::ELF::STT_FUNC && type != llvm::ELF::STT_GNU_IFUNC) continue;
      std::optional<std::string_view> name;
      if (strtab) name = as_view(value_or_none(sym.getName(*strtab)));
      emit(uint64_t{sym.st_value}, name);
    }
  }

 private:
  const object::ELFFile<ELFT>& file_;
  llvm::ArrayRef<Shdr> sections_;
  std::optional<llvm::StringRef> shstrtab_;  // nullopt: no section name is readable
};

// ---------------------------------------------------------------- COFF and PE

class CoffReader {
 public:
  explicit CoffReader(const object::COFFObjectFile& file)
      : file_(file), pe_(file.getDOSHeader() != nullptr), image_base_(file.getImageBase()) {}

  // Fails with the library's text when a section header cannot be reached.
  llvm::Error init() {
    const uint32_t count = file_.getNumberOfSections();
    sections_.reserve(count);
    for (uint32_t i = 1; i <= count; ++i) {
      auto section = file_.getSection(static_cast<int32_t>(i));
      if (!section) return section.takeError();
      sections_.push_back(*section);
    }
    return llvm::Error::success();
  }

  BinaryFormat format() const { return pe_ ? BinaryFormat::Pe : BinaryFormat::Unknown; }

  uint64_t entry() const {
    if (!pe_) return 0;
    uint64_t rva = 0;
    if (const auto* header = file_.getPE32Header())
      rva = header->AddressOfEntryPoint;
    else if (const auto* header = file_.getPE32PlusHeader())
      rva = header->AddressOfEntryPoint;
    return image_base_ + rva;
  }

  std::string_view text_name() const { return ".text"; }
  size_t section_count() const { return sections_.size(); }

  SectionInfo section(size_t index) const {
    const object::coff_section* section = sections_[index];
    SectionInfo info;
    // getSectionName resolves "/123" long names through the string table.
    info.name = as_view(value_or_none(file_.getSectionName(section)));
    if (pe_) {
      info.address = image_base_ + section->VirtualAddress;
      info.size = section->VirtualSize;
    } else {
      info.address = section->VirtualAddress;
      info.size = section->SizeOfRawData;
    }
    return info;
  }

  Result<Bytes> section_data(size_t index) const {
    const object::coff_section* section = sections_[index];
    if (!pe_) {
      llvm::ArrayRef<uint8_t> contents;
      if (llvm::Error error = file_.getSectionContents(section, contents))
        return Error{error_text(std::move(error))};
      return Bytes(contents.data(), contents.size());
    }
    // Read here rather than through getSectionContents, which returns nothing
    // when PointerToRawData is 0 and words its range error differently.
    const llvm::StringRef buffer = file_.getData();
    const uint64_t offset = section->PointerToRawData;
    const uint64_t size = std::min(section->VirtualSize, section->SizeOfRawData);
    if (offset + size > buffer.size()) return Error{"Invalid PE section offset or size"};
    return Bytes(reinterpret_cast<const uint8_t*>(buffer.data()) + offset, size);
  }

  template <typename Emit>
  void text_symbols(Emit&& emit) const {
    // getNumberOfSymbols is 0 when the library could not map the table, but
    // LLVM 14 checks the table's extent in 32-bit arithmetic, so a huge count
    // passes: check it again here, in 64 bits.
    const uint32_t count = file_.getNumberOfSymbols();
    const uint64_t table_end = uint64_t{file_.getPointerToSymbolTable()} +
                               uint64_t{count} * file_.getSymbolTableEntrySize();
    if (table_end > file_.getData().size()) return;
    for (uint32_t i = 0; i < count;) {
      auto symbol = file_.getSymbol(i);
      if (!symbol) {
        llvm::consumeError(symbol.takeError());
        return;
      }
      i += 1 + uint32_t{symbol->getNumberOfAuxSymbols()};
      if (!is_text(*symbol)) continue;
      const std::optional<uint64_t> address = symbol_address(*symbol);
      if (!address) continue;
      emit(*address, as_view(value_or_none(file_.getSymbolName(*symbol))));
    }
  }

 private:
  static bool is_text(const object::COFFSymbolRef& symbol) {
    if (symbol.getComplexType() != llvm::COFF::IMAGE_SYM_DTYPE_FUNCTION) return false;
    const uint8_t storage = symbol.getStorageClass();
    return storage == llvm::COFF::IMAGE_SYM_CLASS_EXTERNAL ||
           storage == llvm::COFF::IMAGE_SYM_CLASS_STATIC ||
           storage == llvm::COFF::IMAGE_SYM_CLASS_WEAK_EXTERNAL;
  }

  std::optional<uint64_t> symbol_address(const object::COFFSymbolRef& symbol) const {
    if (!pe_) {
      // An object file has no image; the library's address serves.
      object::DataRefImpl ref;
      ref.p = reinterpret_cast<uintptr_t>(symbol.getRawPtr());
      return value_or_none(object::SymbolRef(ref, &file_).getAddress());
    }
    const int32_t number = symbol.getSectionNumber();
    if (number <= 0 || static_cast<uint32_t>(number) > sections_.size()) return 0;
    return image_base_ + sections_[number - 1]->VirtualAddress + symbol.getValue();
  }

  const object::COFFObjectFile& file_;
  bool pe_;
  uint64_t image_base_;
  std::vector<const object::coff_section*> sections_;
};

// ---------------------------------------------------------------- Mach-O and XCOFF

// These load as Unknown with the library's own notion of every value.
class GenericReader {
 public:
  explicit GenericReader(const object::ObjectFile& file) : file_(file) {
    for (const object::SectionRef& section : file.sections()) sections_.push_back(section);
  }

  BinaryFormat format() const { return BinaryFormat::Unknown; }

  uint64_t entry() const { return value_or_none(file_.getStartAddress()).value_or(0); }

  // Mach-O spells the code section "__text".
  std::string_view text_name() const { return file_.isMachO() ? "__text" : ".text"; }
  size_t section_count() const { return sections_.size(); }

  SectionInfo section(size_t index) const {
    const object::SectionRef& section = sections_[index];
    return {as_view(value_or_none(section.getName())), section.getAddress(), section.getSize()};
  }

  Result<Bytes> section_data(size_t index) const {
    auto contents = sections_[index].getContents();
    if (!contents) return Error{error_text(contents.takeError())};
    return Bytes(reinterpret_cast<const uint8_t*>(contents->data()), contents->size());
  }

  template <typename Emit>
  void text_symbols(Emit&& emit) const {
    if (const auto* xcoff = llvm::dyn_cast<object::XCOFFObjectFile>(&file_)) {
      // The library steps over auxiliary entries, and reads them to tell a
      // function, without a bound check: walk by index, and stop at a symbol
      // whose auxiliary entries would run past the table.
      const uint32_t count = xcoff->getNumberOfSymbolTableEntries();
      for (uint32_t i = 0; i < count;) {
        object::DataRefImpl ref;
        ref.p = xcoff->getSymbolEntryAddressByIndex(i);
        const object::XCOFFSymbolRef entry(ref, xcoff);
        const uint32_t aux = entry.getNumberOfAuxEntries();
        if (aux >= count - i) break;
        i += 1 + aux;
        consider(object::SymbolRef(ref, xcoff), emit);
      }
      return;
    }
    for (const object::SymbolRef& symbol : file_.symbols()) consider(symbol, emit);
  }

 private:
  template <typename Emit>
  static void consider(const object::SymbolRef& symbol, Emit& emit) {
    const auto type = value_or_none(symbol.getType());
    if (type != object::SymbolRef::ST_Function) return;
    const auto address = value_or_none(symbol.getAddress());
    if (!address) return;
    emit(*address, as_view(value_or_none(symbol.getName())));
  }

  const object::ObjectFile& file_;
  std::vector<object::SectionRef> sections_;
};

// ---------------------------------------------------------------- common steps

template <typename Reader>
Result<LoadedBinary> load_with(const Reader& reader) {
  LoadedBinary binary;
  binary.format = reader.format();
  binary.entry_point = reader.entry();

  // A name that is not UTF-8 cannot be read as text.
  const auto readable = [](std::optional<std::string_view> name) {
    return name && is_valid_utf8(*name) ? name : std::nullopt;
  };

  std::optional<size_t> chosen;
  for (size_t i = 0; i < reader.section_count() && !chosen; ++i) {
    if (readable(reader.section(i).name) == reader.text_name()) chosen = i;
  }
  const bool by_name = chosen.has_value();
  // Otherwise the first section that holds the entry point; its end wraps in
  // 64 bits, and a section of size 0 holds nothing.
  for (size_t i = 0; i < reader.section_count() && !chosen; ++i) {
    const SectionInfo info = reader.section(i);
    const uint64_t end = info.address + info.size;
    if (info.size != 0 && info.address <= binary.entry_point && binary.entry_point < end) chosen = i;
  }
  if (!chosen) return Error{"Could not locate a .text section or a section containing the entry point"};

  const SectionInfo info = reader.section(*chosen);
  Result<Bytes> data = reader.section_data(*chosen);
  if (auto* error = std::get_if<Error>(&data)) return std::move(*error);
  const Bytes bytes = std::get<Bytes>(data);
  binary.text_bytes.assign(bytes.begin(), bytes.end());
  binary.text_address = info.address;
  if (!by_name) {
    log::info(log::kFrontend, "No .text section \u2014 using section \"{}\" (0x{:x}..0x{:x})",
              readable(info.name).value_or("<unnamed>"), info.address, info.address + info.size);
  }

  reader.text_symbols([&](uint64_t address, std::optional<std::string_view> name) {
    name = readable(name);
    if (!name || name->empty()) return;
    binary.symbols.insert_or_assign(address, std::string(*name));
  });

  log::info(log::kFrontend,
            "Loaded {} binary \u2014 entry 0x{:x}, .text @ 0x{:x} ({} bytes), {} symbols",
            binary.format, binary.entry_point, binary.text_address, binary.text_bytes.size(),
            binary.symbols.size());
  return binary;
}

bool is_known_container(llvm::file_magic magic) {
  using M = llvm::file_magic;
  switch (magic) {
    case M::elf:
    case M::elf_relocatable:
    case M::elf_executable:
    case M::elf_shared_object:
    case M::elf_core:
    case M::coff_object:
    case M::pecoff_executable:
    case M::macho_object:
    case M::macho_executable:
    case M::macho_fixed_virtual_memory_shared_lib:
    case M::macho_core:
    case M::macho_preload_executable:
    case M::macho_dynamically_linked_shared_lib:
    case M::macho_dynamic_linker:
    case M::macho_bundle:
    case M::macho_dynamically_linked_shared_lib_stub:
    case M::macho_dsym_companion:
    case M::macho_kext_bundle:
    case M::xcoff_object_32:
    case M::xcoff_object_64:
      return true;
    default:
      return false;
  }
}

template <typename ELFT>
Result<LoadedBinary> load_elf(const object::ELFObjectFile<ELFT>& file) {
  const object::ELFFile<ELFT>& elf = file.getELFFile();
  auto sections = elf.sections();
  if (!sections) return Error{error_text(sections.takeError())};
  return load_with(ElfReader<ELFT>(elf, *sections));
}

uint32_t read_le(std::span<const uint8_t> bytes, uint64_t at, unsigned width) {
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

// LLVM's PE reader also follows the data directories (imports, exports,
// relocations, debug, TLS, load configuration) when it opens a file and
// rejects the whole file when one of them points outside it. Loading reads
// none of them, and an image cut short would fail there before its code
// section is checked. So the directory count in the optional header is
// cleared in this copy of the bytes, which nothing else reads.
void hide_data_directories(std::span<uint8_t> image) {
  if (image.size() < 0x40) return;
  const uint64_t coff = uint64_t{read_le(image, 0x3c, 4)} + 4;
  const uint64_t optional = coff + 20;
  if (optional + 2 > image.size()) return;
  uint64_t count_at = 0;
  switch (read_le(image, optional, 2)) {
    case llvm::COFF::PE32Header::PE32: count_at = optional + 92; break;
    case llvm::COFF::PE32Header::PE32_PLUS: count_at = optional + 108; break;
    default: return;
  }
  // Past a short optional header lie the section headers: leave them be.
  const uint64_t optional_end = optional + read_le(image, coff + 16, 2);
  if (count_at + 4 <= std::min<uint64_t>(optional_end, image.size()))
    std::fill_n(image.begin() + count_at, 4, uint8_t{0});
}

// LLVM reports its own failed allocations through a handler of its own,
// which would print its text and abort: route them to the process's answer.
void route_reader_allocation_failures() {
  static const bool routed = [] {
    llvm::install_bad_alloc_error_handler(
        [](void*, const char*, bool) { log::out_of_memory(); });
    return true;
  }();
  (void)routed;
}

// `image` is the file's content; it must stay alive while the view exists.
Result<LoadedBinary> load_image(std::span<uint8_t> bytes) {
  route_reader_allocation_failures();
  const llvm::StringRef image(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // LLVM's identify_magic also accepts containers that this tool does not
  // read (archives, bitcode, wasm, ...), and a short file gets no text of
  // its own; both checks happen before the library sees the bytes.
  if (image.size() < 16) return Error{"Could not read file magic"};
  llvm::file_magic magic = llvm::identify_magic(image);
  // identify_magic wants 18 bytes of an ELF header; a shorter one is a
  // truncated ELF file, and the ELF reader says so in its own words.
  if (magic == llvm::file_magic::unknown && image.startswith("\x7f" "ELF"))
    magic = llvm::file_magic::elf;
  // An ELF file is 32-bit or 64-bit; any other class byte is no container.
  if (image.startswith("\x7f" "ELF") && image[llvm::ELF::EI_CLASS] != llvm::ELF::ELFCLASS32 &&
      image[llvm::ELF::EI_CLASS] != llvm::ELF::ELFCLASS64)
    magic = llvm::file_magic::unknown;
  if (!is_known_container(magic)) return Error{"Unknown file magic"};
  if (magic == llvm::file_magic::pecoff_executable) hide_data_directories(bytes);

  auto parsed = object::ObjectFile::createObjectFile(llvm::MemoryBufferRef(image, ""), magic);
  if (!parsed) return Error{error_text(parsed.takeError())};
  const object::ObjectFile& file = **parsed;

  if (const auto* elf = llvm::dyn_cast<object::ELF64LEObjectFile>(&file)) return load_elf(*elf);
  if (const auto* elf = llvm::dyn_cast<object::ELF32LEObjectFile>(&file)) return load_elf(*elf);
  if (const auto* elf = llvm::dyn_cast<object::ELF64BEObjectFile>(&file)) return load_elf(*elf);
  if (const auto* elf = llvm::dyn_cast<object::ELF32BEObjectFile>(&file)) return load_elf(*elf);
  if (const auto* coff = llvm::dyn_cast<object::COFFObjectFile>(&file)) {
    CoffReader reader(*coff);
    if (llvm::Error error = reader.init()) return Error{error_text(std::move(error))};
    return load_with(reader);
  }
  return load_with(GenericReader(file));
}

}  // namespace

Result<LoadedBinary> load_binary_from_memory(std::vector<uint8_t> content) {
  const size_t size = content.size();
  // A zero byte past the end, outside the library's view, stops any string
  // read that runs off an unterminated table (Mach-O names are read that way).
  // Room for exactly that byte, so that no read beyond it lands in spare
  // capacity.
  content.reserve(size + 1);
  content.push_back(0);
  Result<LoadedBinary> result = load_image(std::span<uint8_t>(content.data(), size));
  std::vector<uint8_t>().swap(content);
  return result;
}

Result<LoadedBinary> load_binary(const std::filesystem::path& input) {
  Result<std::vector<uint8_t>> content = read_whole_file(input);
  if (auto* error = std::get_if<Error>(&content)) return std::move(*error);
  return load_binary_from_memory(std::move(std::get<std::vector<uint8_t>>(content)));
}

}  // namespace vesk
