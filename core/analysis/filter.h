// The x86 branch-address filter (E8 CALL / E9 JMP operands).
//
// filter_encode turns each 32-bit relative operand whose target lies inside
// the block into the target's block position minus 4 (v + j, j being the
// operand's own position), so that calls to one routine become equal byte
// strings. Operands that point before the block are moved to -j..-1 so the
// inverse can tell them apart; all others stay. Both directions skip the same
// operand bytes, so filter_decode(filter_encode(b)) == b for every block.
// Positions are relative to the block; nothing carries over between blocks.
#pragma once

#include <cstdint>
#include <span>

namespace qpk {

void filter_encode(std::span<uint8_t> block);
void filter_decode(std::span<uint8_t> block);

}  // namespace qpk
