#!/bin/sh
# Builds the loader's fixtures from the readable sources in fixtures/:
# ELF with as/ld/objcopy, PE and COFF with the mingw-w64 binutils, malformed
# and exotic containers with yaml2obj. Also dumps each fixture's code section
# with objcopy, so that tests compare the loader's bytes with binutils' own.
#   make_fixtures.sh <source dir> <output dir>
set -eu
src=$1/fixtures
out=$2
tmp=$out/tmp
rm -rf "$out"
mkdir -p "$tmp"

yaml2obj=$(command -v yaml2obj-14 || command -v yaml2obj)
mingw=x86_64-w64-mingw32

# ELF, 64-bit: one object, several links and renames.
as --64 -o "$tmp/funcs.o" "$src/elf_funcs.s"
objcopy --redefine-sym bad_name="$(printf '\377\376bad')" --redefine-sym empty_name= \
  "$tmp/funcs.o" "$out/elf_object.o"
link="ld -Ttext=0x401000 --section-start=.alt=0x403000 -o"
$link "$out/elf_basic" -e _start "$out/elf_object.o"
$link "$out/elf_entry_in_alt" -e alt_entry "$out/elf_object.o"
for pair in code:.code upper:.TEXT hot:.text.hot plain:text; do
  objcopy --rename-section ".text=${pair#*:}" "$out/elf_basic" "$out/elf_renamed_${pair%%:*}"
done
objcopy --remove-section .text "$out/elf_basic" "$out/elf_text_removed" 2>/dev/null
objcopy --strip-all "$out/elf_basic" "$out/elf_stripped"
# Dynamic symbols only: exported functions in .dynsym, no .symtab.
ld -pie --export-dynamic -e _start -o "$tmp/pie" "$out/elf_object.o" 2>/dev/null
objcopy --strip-all "$tmp/pie" "$out/elf_dynsym_only"

as --64 -o "$tmp/layout.o" "$src/elf_layout.s"
for entry in 0x401000 0x401008 0x40100c 0x40100e; do
  ld --no-check-sections -T "$src/elf_layout.ld" -e $entry -o "$out/elf_layout_$entry" "$tmp/layout.o"
done

as --64 -o "$tmp/nobits.o" "$src/elf_nobits.s"
ld -T "$src/elf_nobits.ld" -e _start -o "$out/elf_nobits" "$tmp/nobits.o"

as --32 -o "$tmp/funcs32.o" "$src/elf32_funcs.s"
ld -m elf_i386 -Ttext=0x8049000 -e _start -o "$out/elf32" "$tmp/funcs32.o"

# PE32+ and COFF.
$mingw-as -o "$out/coff_object.o" "$src/pe_funcs.s"
pe_link="$mingw-ld --image-base=0x140000000 -e start"
$pe_link -o "$out/pe_basic.exe" "$out/coff_object.o"
$pe_link -s -o "$out/pe_stripped.exe" "$out/coff_object.o"
$mingw-objcopy --long-section-names enable --rename-section .text=.text_long_section_name \
  "$out/pe_basic.exe" "$out/pe_long_name.exe"

# yaml2obj: layouts no linker makes, and malformed files.
y() { name=$1; file=$2; shift 2; "$yaml2obj" "$@" "$src/$file" -o "$out/$name"; }
y elf_yaml_valid elf_malformed.yaml
y elf_symtab_entsize_1 elf_malformed.yaml -DENTSIZE=1
y elf_symtab_past_end elf_malformed.yaml -DSYMOFF=0xFFFFF0
y elf_symtab_bad_link elf_malformed.yaml -DSYMLINK=0x7f
y elf_symbol_name_past_strtab elf_malformed.yaml -DSTNAME=0x10000
y elf_text_offset_past_end elf_malformed.yaml -DTEXTOFF=0x10000
y elf_text_size_past_end elf_malformed.yaml -DTEXTSIZE=0x10000
y elf_text_range_wraps elf_malformed.yaml -DTEXTOFF=0xFFFFFFFFFFFFFFF0 -DTEXTSIZE=0x20
y elf_shstrndx_missing elf_malformed.yaml -DSHSTRNDX=0x33
y elf_shoff_past_end elf_malformed.yaml -DSHOFF=0x100000
y elf_text_name_empty elf_malformed.yaml -DTEXTNAME=0
y elf_other_machine elf_other_machine.yaml
y pe_virtual_larger.exe pe_sizes.yaml
y pe_virtual_smaller.exe pe_sizes.yaml -DENTRY=0x4001
y pe_entry_outside.exe pe_sizes.yaml -DENTRY=0x9000
y pe_symbols.exe pe_symbols.yaml
y pe32_symbols.exe pe_symbols.yaml -DMACHINE=IMAGE_FILE_MACHINE_I386 -DWIDTH=IMAGE_FILE_32BIT_MACHINE \
  -DIMPORTS=0x7fff0000 -DIMPORTS_SIZE=40
y macho.o macho.yaml
y xcoff.o xcoff.yaml
y xcoff_aux_overflow.o xcoff.yaml -DAUX=200

# The code section of each ELF and PE fixture as binutils sees it.
for f in elf_basic elf_entry_in_alt elf32; do
  objcopy -O binary --only-section=.text "$out/$f" "$out/$f.text"
done
objcopy -O binary --only-section=.code "$out/elf_renamed_code" "$out/elf_renamed_code.text"
objcopy -O binary --only-section=.one "$out/elf_layout_0x401000" "$out/elf_layout_one.text"
objcopy -O binary --only-section=.two "$out/elf_layout_0x40100c" "$out/elf_layout_two.text"
$mingw-objcopy -O binary --only-section=.text "$out/pe_basic.exe" "$out/pe_basic.text"
$mingw-objcopy -O binary --only-section=.text "$out/coff_object.o" "$out/coff_object.text"

printf 'This is a plain text file, not an executable.\n' > "$out/plain.txt"
printf '\177ELF\2\1\1' > "$out/short_elf"
rm -rf "$tmp"
