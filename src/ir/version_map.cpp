// Per-block definition counts. Machine registers sit in a fixed array indexed
// by kind; Tmp numbers, which no lifting rule builds today, go to a short list
// searched linearly. Nothing here hashes, so no result can depend on a seed.
#include <algorithm>

#include "ir/ir.h"

namespace vesk {
namespace {

bool is_machine(Reg reg) { return static_cast<size_t>(reg.kind) < kMachineRegisterCount; }

}  // namespace

uint32_t current_version(const VersionMap& map, Reg reg) {
  if (is_machine(reg)) return map.machine[reg.kind];
  const auto it = std::find_if(map.tmp.begin(), map.tmp.end(),
                               [&](const auto& entry) { return entry.first == reg.tmp; });
  return it == map.tmp.end() ? 0 : it->second;
}

uint32_t next_version(VersionMap& map, Reg reg) {
  if (is_machine(reg)) return ++map.machine[reg.kind];
  const auto it = std::find_if(map.tmp.begin(), map.tmp.end(),
                               [&](const auto& entry) { return entry.first == reg.tmp; });
  if (it != map.tmp.end()) return ++it->second;
  map.tmp.emplace_back(uint32_t{reg.tmp}, 1);
  return 1;
}

}  // namespace vesk
