// The floor that vesk's end-to-end time is measured against: read the file
// whole, find its ".text" section and decode it front to back with capstone,
// one reused record, detail off, stopping where decoding stops. Nothing is
// kept, so its memory is the file plus capstone's own.
//
// Usage: bench_decode_baseline FILE (64-bit little-endian ELF only).
// Prints "instructions=<count> bytes=<decoded bytes> section=<size>".
#include <capstone/capstone.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace {

// A section as find_text hands it to main: offset and size have already been checked against the
// file, so main can point into the buffer without testing them again. The address is only passed
// on to capstone and never indexes the file.
struct Section {
  uint64_t offset;
  uint64_t size;
  uint64_t address;
};

template <typename T>
std::optional<T> read_at(const std::vector<uint8_t>& file, uint64_t offset) {
  // Subtracting only after the first test keeps the check from wrapping, where offset + sizeof(T)
  // could for an offset near 2^64. In a 64-byte file a uint64_t at 56 is read and one at 57 is
  // refused.
  if (offset > file.size() || file.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  // Copied rather than read through a cast pointer, because the offset need not be aligned for T.
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

std::optional<Section> find_text(const std::vector<uint8_t>& file) {
  static constexpr uint8_t kMagic[] = {0x7f, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* LE */};
  if (file.size() < 64 || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0)
    return std::nullopt;
  const auto shoff = read_at<uint64_t>(file, 0x28);
  const auto shentsize = read_at<uint16_t>(file, 0x3a);
  const auto shnum = read_at<uint16_t>(file, 0x3c);
  const auto shstrndx = read_at<uint16_t>(file, 0x3e);
  if (!shoff || !shentsize || !shnum || !shstrndx || *shentsize < 64) return std::nullopt;
  // File offset of section header i: with a table at 0x1000 and 64-byte entries, header 2 is at
  // 0x1080. Nothing is checked here; read_at tests the offset that results.
  const auto header = [&](uint64_t i) { return *shoff + i * *shentsize; };
  const auto names = read_at<uint64_t>(file, header(*shstrndx) + 0x18);
  if (!names) return std::nullopt;
  for (uint64_t i = 0; i < *shnum; ++i) {
    const auto name = read_at<uint32_t>(file, header(i));
    const auto address = read_at<uint64_t>(file, header(i) + 0x10);
    const auto offset = read_at<uint64_t>(file, header(i) + 0x18);
    const auto size = read_at<uint64_t>(file, header(i) + 0x20);
    // A header that runs past the end of the file ends the whole search, while a name offset
    // outside the file only skips that section.
    if (!name || !address || !offset || !size) return std::nullopt;
    const uint64_t at = *names + *name;
    if (at >= file.size()) continue;
    const char* text = reinterpret_cast<const char*>(file.data() + at);
    // strnlen stops at the end of the file if the name has no terminator. The whole name is
    // compared, so ".text.hot" does not match.
    if (std::string_view(text, ::strnlen(text, file.size() - at)) != ".text") continue;
    if (*offset > file.size() || file.size() - *offset < *size) return std::nullopt;
    return Section{*offset, *size, *address};
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // The iterators read the stream buffer directly and leave the stream's flags alone, so this
  // catches a file that did not open. An empty file passes and is turned down by find_text.
  if (!in && !in.eof()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::optional<Section> text = find_text(file);
  if (!text) {
    std::fprintf(stderr, "%s: no .text section in a 64-bit ELF file\n", argv[1]);
    return 1;
  }

  csh handle = 0;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK) return 1;
  cs_insn* record = cs_malloc(handle);
  const uint8_t* code = file.data() + text->offset;
  size_t size = text->size;
  uint64_t address = text->address;
  uint64_t count = 0;
  while (size != 0 && cs_disasm_iter(handle, &code, &size, &address, record)) ++count;
  cs_free(record, 1);
  cs_close(&handle);

  // Each decoded instruction moves code, size and address forward, so size now holds what was left
  // undecoded. A 5-byte section whose third byte starts no valid instruction after two one-byte
  // ones prints instructions=2 bytes=2 section=5.
  std::printf("instructions=%llu bytes=%llu section=%llu\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(text->size - size),
              static_cast<unsigned long long>(text->size));
  return 0;
}
