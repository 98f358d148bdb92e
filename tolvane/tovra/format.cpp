/*
 * Formats text from a Go-style format string and type-erased arguments, and adds helpers for
 * durations, trimming, lower-casing and caseless comparison. FormatArgs copies literal text,
 * parses one directive at a time into the Printer's spec and calls the argument's print callback,
 * whose output is appended to the same string. The Printer methods pick the form by spec.verb,
 * build the bare text, and leave width and alignment to Pad. The spec is shared state: a method
 * that changes a flag or the verb for an inner call puts it back, since the next element of a list
 * is printed with it. Everything that walks text goes through DecodeRune, which takes one byte for
 * malformed input, so the loops move on.
 */
#include "tovra/format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tovra::detail {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// ---- Unicode case tables -------------------------------------------------------------------
// The simple (one code point) case mappings of Unicode 14: code points lo..hi, every `stride`-th
// from lo, map to code point + delta.
struct CaseRange {
  char32_t lo;
  char32_t hi;
  // With stride 2 a range covers scripts where the two cases alternate: {0x100, 0x12E, 2, 1} maps
  // 0x100 to 0x101 and skips 0x101, which is lower case already.
  int stride;
  int delta;
};

// Must stay sorted by lo and free of overlaps, because MapCase does a binary search and then looks
// at a single range.
constexpr CaseRange kToLower[] = {
    {0x41, 0x5A, 1, 32}, {0xC0, 0xD6, 1, 32}, {0xD8, 0xDE, 1, 32}, {0x100, 0x12E, 2, 1},
    {0x130, 0x130, 1, -199}, {0x132, 0x136, 2, 1}, {0x139, 0x147, 2, 1}, {0x14A, 0x176, 2, 1},
    {0x178, 0x178, 1, -121}, {0x179, 0x17D, 2, 1}, {0x181, 0x181, 1, 210}, {0x182, 0x184, 2, 1},
    {0x186, 0x186, 1, 206}, {0x187, 0x187, 1, 1}, {0x189, 0x18A, 1, 205}, {0x18B, 0x18B, 1, 1},
    {0x18E, 0x18E, 1, 79}, {0x18F, 0x18F, 1, 202}, {0x190, 0x190, 1, 203}, {0x191, 0x191, 1, 1},
    {0x193, 0x193, 1, 205}, {0x194, 0x194, 1, 207}, {0x196, 0x196, 1, 211}, {0x197, 0x197, 1, 209},
    {0x198, 0x198, 1, 1}, {0x19C, 0x19C, 1, 211}, {0x19D, 0x19D, 1, 213}, {0x19F, 0x19F, 1, 214},
    {0x1A0, 0x1A4, 2, 1}, {0x1A6, 0x1A6, 1, 218}, {0x1A7, 0x1A7, 1, 1}, {0x1A9, 0x1A9, 1, 218},
    {0x1AC, 0x1AC, 1, 1}, {0x1AE, 0x1AE, 1, 218}, {0x1AF, 0x1AF, 1, 1}, {0x1B1, 0x1B2, 1, 217},
    {0x1B3, 0x1B5, 2, 1}, {0x1B7, 0x1B7, 1, 219}, {0x1B8, 0x1B8, 1, 1}, {0x1BC, 0x1BC, 1, 1},
    {0x1C4, 0x1C4, 1, 2}, {0x1C5, 0x1C5, 1, 1}, {0x1C7, 0x1C7, 1, 2}, {0x1C8, 0x1C8, 1, 1},
    {0x1CA, 0x1CA, 1, 2}, {0x1CB, 0x1DB, 2, 1}, {0x1DE, 0x1EE, 2, 1}, {0x1F1, 0x1F1, 1, 2},
    {0x1F2, 0x1F4, 2, 1}, {0x1F6, 0x1F6, 1, -97}, {0x1F7, 0x1F7, 1, -56}, {0x1F8, 0x21E, 2, 1},
    {0x220, 0x220, 1, -130}, {0x222, 0x232, 2, 1}, {0x23A, 0x23A, 1, 10795}, {0x23B, 0x23B, 1, 1},
    {0x23D, 0x23D, 1, -163}, {0x23E, 0x23E, 1, 10792}, {0x241, 0x241, 1, 1}, {0x243, 0x243, 1, -195},
    {0x244, 0x244, 1, 69}, {0x245, 0x245, 1, 71}, {0x246, 0x24E, 2, 1}, {0x370, 0x372, 2, 1},
    {0x376, 0x376, 1, 1}, {0x37F, 0x37F, 1, 116}, {0x386, 0x386, 1, 38}, {0x388, 0x38A, 1, 37},
    {0x38C, 0x38C, 1, 64}, {0x38E, 0x38F, 1, 63}, {0x391, 0x3A1, 1, 32}, {0x3A3, 0x3AB, 1, 32},
    {0x3CF, 0x3CF, 1, 8}, {0x3D8, 0x3EE, 2, 1}, {0x3F4, 0x3F4, 1, -60}, {0x3F7, 0x3F7, 1, 1},
    {0x3F9, 0x3F9, 1, -7}, {0x3FA, 0x3FA, 1, 1}, {0x3FD, 0x3FF, 1, -130}, {0x400, 0x40F, 1, 80},
    {0x410, 0x42F, 1, 32}, {0x460, 0x480, 2, 1}, {0x48A, 0x4BE, 2, 1}, {0x4C0, 0x4C0, 1, 15},
    {0x4C1, 0x4CD, 2, 1}, {0x4D0, 0x52E, 2, 1}, {0x531, 0x556, 1, 48}, {0x10A0, 0x10C5, 1, 7264},
    {0x10C7, 0x10C7, 1, 7264}, {0x10CD, 0x10CD, 1, 7264}, {0x13A0, 0x13EF, 1, 38864}, {0x13F0, 0x13F5, 1, 8},
    {0x1C90, 0x1CBA, 1, -3008}, {0x1CBD, 0x1CBF, 1, -3008}, {0x1E00, 0x1E94, 2, 1},
    {0x1E9E, 0x1E9E, 1, -7615}, {0x1EA0, 0x1EFE, 2, 1}, {0x1F08, 0x1F0F, 1, -8}, {0x1F18, 0x1F1D, 1, -8},
    {0x1F28, 0x1F2F, 1, -8}, {0x1F38, 0x1F3F, 1, -8}, {0x1F48, 0x1F4D, 1, -8}, {0x1F59, 0x1F5F, 2, -8},
    {0x1F68, 0x1F6F, 1, -8}, {0x1F88, 0x1F8F, 1, -8}, {0x1F98, 0x1F9F, 1, -8}, {0x1FA8, 0x1FAF, 1, -8},
    {0x1FB8, 0x1FB9, 1, -8}, {0x1FBA, 0x1FBB, 1, -74}, {0x1FBC, 0x1FBC, 1, -9}, {0x1FC8, 0x1FCB, 1, -86},
    {0x1FCC, 0x1FCC, 1, -9}, {0x1FD8, 0x1FD9, 1, -8}, {0x1FDA, 0x1FDB, 1, -100}, {0x1FE8, 0x1FE9, 1, -8},
    {0x1FEA, 0x1FEB, 1, -112}, {0x1FEC, 0x1FEC, 1, -7}, {0x1FF8, 0x1FF9, 1, -128}, {0x1FFA, 0x1FFB, 1, -126},
    {0x1FFC, 0x1FFC, 1, -9}, {0x2126, 0x2126, 1, -7517}, {0x212A, 0x212A, 1, -8383},
    {0x212B, 0x212B, 1, -8262}, {0x2132, 0x2132, 1, 28}, {0x2160, 0x216F, 1, 16}, {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 1, 26}, {0x2C00, 0x2C2F, 1, 48}, {0x2C60, 0x2C60, 1, 1}, {0x2C62, 0x2C62, 1, -10743},
    {0x2C63, 0x2C63, 1, -3814}, {0x2C64, 0x2C64, 1, -10727}, {0x2C67, 0x2C6B, 2, 1},
    {0x2C6D, 0x2C6D, 1, -10780}, {0x2C6E, 0x2C6E, 1, -10749}, {0x2C6F, 0x2C6F, 1, -10783},
    {0x2C70, 0x2C70, 1, -10782}, {0x2C72, 0x2C72, 1, 1}, {0x2C75, 0x2C75, 1, 1}, {0x2C7E, 0x2C7F, 1, -10815},
    {0x2C80, 0x2CE2, 2, 1}, {0x2CEB, 0x2CED, 2, 1}, {0x2CF2, 0x2CF2, 1, 1}, {0xA640, 0xA66C, 2, 1},
    {0xA680, 0xA69A, 2, 1}, {0xA722, 0xA72E, 2, 1}, {0xA732, 0xA76E, 2, 1}, {0xA779, 0xA77B, 2, 1},
    {0xA77D, 0xA77D, 1, -35332}, {0xA77E, 0xA786, 2, 1}, {0xA78B, 0xA78B, 1, 1}, {0xA78D, 0xA78D, 1, -42280},
    {0xA790, 0xA792, 2, 1}, {0xA796, 0xA7A8, 2, 1}, {0xA7AA, 0xA7AA, 1, -42308}, {0xA7AB, 0xA7AB, 1, -42319},
    {0xA7AC, 0xA7AC, 1, -42315}, {0xA7AD, 0xA7AD, 1, -42305}, {0xA7AE, 0xA7AE, 1, -42308},
    {0xA7B0, 0xA7B0, 1, -42258}, {0xA7B1, 0xA7B1, 1, -42282}, {0xA7B2, 0xA7B2, 1, -42261},
    {0xA7B3, 0xA7B3, 1, 928}, {0xA7B4, 0xA7C2, 2, 1}, {0xA7C4, 0xA7C4, 1, -48}, {0xA7C5, 0xA7C5, 1, -42307},
    {0xA7C6, 0xA7C6, 1, -35384}, {0xA7C7, 0xA7C9, 2, 1}, {0xA7D0, 0xA7D0, 1, 1}, {0xA7D6, 0xA7D8, 2, 1},
    {0xA7F5, 0xA7F5, 1, 1}, {0xFF21, 0xFF3A, 1, 32}, {0x10400, 0x10427, 1, 40}, {0x104B0, 0x104D3, 1, 40},
    {0x10570, 0x1057A, 1, 39}, {0x1057C, 0x1058A, 1, 39}, {0x1058C, 0x10592, 1, 39},
    {0x10594, 0x10595, 1, 39}, {0x10C80, 0x10CB2, 1, 64}, {0x118A0, 0x118BF, 1, 32},
    {0x16E40, 0x16E5F, 1, 32}, {0x1E900, 0x1E921, 1, 34},
};
// Sorted like kToLower, but not its inverse: 0xB5 and 0x3BC both map to 0x39C, while 0x39C maps
// down to 0x3BC alone. FoldRune depends on this merging.
constexpr CaseRange kToUpper[] = {
    {0x61, 0x7A, 1, -32}, {0xB5, 0xB5, 1, 743}, {0xE0, 0xF6, 1, -32}, {0xF8, 0xFE, 1, -32},
    {0xFF, 0xFF, 1, 121}, {0x101, 0x12F, 2, -1}, {0x131, 0x131, 1, -232}, {0x133, 0x137, 2, -1},
    {0x13A, 0x148, 2, -1}, {0x14B, 0x177, 2, -1}, {0x17A, 0x17E, 2, -1}, {0x17F, 0x17F, 1, -300},
    {0x180, 0x180, 1, 195}, {0x183, 0x185, 2, -1}, {0x188, 0x188, 1, -1}, {0x18C, 0x18C, 1, -1},
    {0x192, 0x192, 1, -1}, {0x195, 0x195, 1, 97}, {0x199, 0x199, 1, -1}, {0x19A, 0x19A, 1, 163},
    {0x19E, 0x19E, 1, 130}, {0x1A1, 0x1A5, 2, -1}, {0x1A8, 0x1A8, 1, -1}, {0x1AD, 0x1AD, 1, -1},
    {0x1B0, 0x1B0, 1, -1}, {0x1B4, 0x1B6, 2, -1}, {0x1B9, 0x1B9, 1, -1}, {0x1BD, 0x1BD, 1, -1},
    {0x1BF, 0x1BF, 1, 56}, {0x1C5, 0x1C5, 1, -1}, {0x1C6, 0x1C6, 1, -2}, {0x1C8, 0x1C8, 1, -1},
    {0x1C9, 0x1C9, 1, -2}, {0x1CB, 0x1CB, 1, -1}, {0x1CC, 0x1CC, 1, -2}, {0x1CE, 0x1DC, 2, -1},
    {0x1DD, 0x1DD, 1, -79}, {0x1DF, 0x1EF, 2, -1}, {0x1F2, 0x1F2, 1, -1}, {0x1F3, 0x1F3, 1, -2},
    {0x1F5, 0x1F5, 1, -1}, {0x1F9, 0x21F, 2, -1}, {0x223, 0x233, 2, -1}, {0x23C, 0x23C, 1, -1},
    {0x23F, 0x240, 1, 10815}, {0x242, 0x242, 1, -1}, {0x247, 0x24F, 2, -1}, {0x250, 0x250, 1, 10783},
    {0x251, 0x251, 1, 10780}, {0x252, 0x252, 1, 10782}, {0x253, 0x253, 1, -210}, {0x254, 0x254, 1, -206},
    {0x256, 0x257, 1, -205}, {0x259, 0x259, 1, -202}, {0x25B, 0x25B, 1, -203}, {0x25C, 0x25C, 1, 42319},
    {0x260, 0x260, 1, -205}, {0x261, 0x261, 1, 42315}, {0x263, 0x263, 1, -207}, {0x265, 0x265, 1, 42280},
    {0x266, 0x266, 1, 42308}, {0x268, 0x268, 1, -209}, {0x269, 0x269, 1, -211}, {0x26A, 0x26A, 1, 42308},
    {0x26B, 0x26B, 1, 10743}, {0x26C, 0x26C, 1, 42305}, {0x26F, 0x26F, 1, -211}, {0x271, 0x271, 1, 10749},
    {0x272, 0x272, 1, -213}, {0x275, 0x275, 1, -214}, {0x27D, 0x27D, 1, 10727}, {0x280, 0x280, 1, -218},
    {0x282, 0x282, 1, 42307}, {0x283, 0x283, 1, -218}, {0x287, 0x287, 1, 42282}, {0x288, 0x288, 1, -218},
    {0x289, 0x289, 1, -69}, {0x28A, 0x28B, 1, -217}, {0x28C, 0x28C, 1, -71}, {0x292, 0x292, 1, -219},
    {0x29D, 0x29D, 1, 42261}, {0x29E, 0x29E, 1, 42258}, {0x345, 0x345, 1, 84}, {0x371, 0x373, 2, -1},
    {0x377, 0x377, 1, -1}, {0x37B, 0x37D, 1, 130}, {0x3AC, 0x3AC, 1, -38}, {0x3AD, 0x3AF, 1, -37},
    {0x3B1, 0x3C1, 1, -32}, {0x3C2, 0x3C2, 1, -31}, {0x3C3, 0x3CB, 1, -32}, {0x3CC, 0x3CC, 1, -64},
    {0x3CD, 0x3CE, 1, -63}, {0x3D0, 0x3D0, 1, -62}, {0x3D1, 0x3D1, 1, -57}, {0x3D5, 0x3D5, 1, -47},
    {0x3D6, 0x3D6, 1, -54}, {0x3D7, 0x3D7, 1, -8}, {0x3D9, 0x3EF, 2, -1}, {0x3F0, 0x3F0, 1, -86},
    {0x3F1, 0x3F1, 1, -80}, {0x3F2, 0x3F2, 1, 7}, {0x3F3, 0x3F3, 1, -116}, {0x3F5, 0x3F5, 1, -96},
    {0x3F8, 0x3F8, 1, -1}, {0x3FB, 0x3FB, 1, -1}, {0x430, 0x44F, 1, -32}, {0x450, 0x45F, 1, -80},
    {0x461, 0x481, 2, -1}, {0x48B, 0x4BF, 2, -1}, {0x4C2, 0x4CE, 2, -1}, {0x4CF, 0x4CF, 1, -15},
    {0x4D1, 0x52F, 2, -1}, {0x561, 0x586, 1, -48}, {0x10D0, 0x10FA, 1, 3008}, {0x10FD, 0x10FF, 1, 3008},
    {0x13F8, 0x13FD, 1, -8}, {0x1C80, 0x1C80, 1, -6254}, {0x1C81, 0x1C81, 1, -6253},
    {0x1C82, 0x1C82, 1, -6244}, {0x1C83, 0x1C84, 1, -6242}, {0x1C85, 0x1C85, 1, -6243},
    {0x1C86, 0x1C86, 1, -6236}, {0x1C87, 0x1C87, 1, -6181}, {0x1C88, 0x1C88, 1, 35266},
    {0x1D79, 0x1D79, 1, 35332}, {0x1D7D, 0x1D7D, 1, 3814}, {0x1D8E, 0x1D8E, 1, 35384},
    {0x1E01, 0x1E95, 2, -1}, {0x1E9B, 0x1E9B, 1, -59}, {0x1EA1, 0x1EFF, 2, -1}, {0x1F00, 0x1F07, 1, 8},
    {0x1F10, 0x1F15, 1, 8}, {0x1F20, 0x1F27, 1, 8}, {0x1F30, 0x1F37, 1, 8}, {0x1F40, 0x1F45, 1, 8},
    {0x1F51, 0x1F57, 2, 8}, {0x1F60, 0x1F67, 1, 8}, {0x1F70, 0x1F71, 1, 74}, {0x1F72, 0x1F75, 1, 86},
    {0x1F76, 0x1F77, 1, 100}, {0x1F78, 0x1F79, 1, 128}, {0x1F7A, 0x1F7B, 1, 112}, {0x1F7C, 0x1F7D, 1, 126},
    {0x1FB0, 0x1FB1, 1, 8}, {0x1FBE, 0x1FBE, 1, -7205}, {0x1FD0, 0x1FD1, 1, 8}, {0x1FE0, 0x1FE1, 1, 8},
    {0x1FE5, 0x1FE5, 1, 7}, {0x214E, 0x214E, 1, -28}, {0x2170, 0x217F, 1, -16}, {0x2184, 0x2184, 1, -1},
    {0x24D0, 0x24E9, 1, -26}, {0x2C30, 0x2C5F, 1, -48}, {0x2C61, 0x2C61, 1, -1}, {0x2C65, 0x2C65, 1, -10795},
    {0x2C66, 0x2C66, 1, -10792}, {0x2C68, 0x2C6C, 2, -1}, {0x2C73, 0x2C73, 1, -1}, {0x2C76, 0x2C76, 1, -1},
    {0x2C81, 0x2CE3, 2, -1}, {0x2CEC, 0x2CEE, 2, -1}, {0x2CF3, 0x2CF3, 1, -1}, {0x2D00, 0x2D25, 1, -7264},
    {0x2D27, 0x2D27, 1, -7264}, {0x2D2D, 0x2D2D, 1, -7264}, {0xA641, 0xA66D, 2, -1}, {0xA681, 0xA69B, 2, -1},
    {0xA723, 0xA72F, 2, -1}, {0xA733, 0xA76F, 2, -1}, {0xA77A, 0xA77C, 2, -1}, {0xA77F, 0xA787, 2, -1},
    {0xA78C, 0xA78C, 1, -1}, {0xA791, 0xA793, 2, -1}, {0xA794, 0xA794, 1, 48}, {0xA797, 0xA7A9, 2, -1},
    {0xA7B5, 0xA7C3, 2, -1}, {0xA7C8, 0xA7CA, 2, -1}, {0xA7D1, 0xA7D1, 1, -1}, {0xA7D7, 0xA7D9, 2, -1},
    {0xA7F6, 0xA7F6, 1, -1}, {0xAB53, 0xAB53, 1, -928}, {0xAB70, 0xABBF, 1, -38864}, {0xFF41, 0xFF5A, 1, -32},
    {0x10428, 0x1044F, 1, -40}, {0x104D8, 0x104FB, 1, -40}, {0x10597, 0x105A1, 1, -39},
    {0x105A3, 0x105B1, 1, -39}, {0x105B3, 0x105B9, 1, -39}, {0x105BB, 0x105BC, 1, -39},
    {0x10CC0, 0x10CF2, 1, -64}, {0x118C0, 0x118DF, 1, -32}, {0x16E60, 0x16E7F, 1, -32},
    {0x1E922, 0x1E943, 1, -34},
};

// upper_bound finds the first range that starts after r, so the range before it is the one
// candidate. For 0x101 in kToLower that is {0x100, 0x12E, 2, 1}; the offset 1 is no multiple of
// the stride, and 0x101 comes back unchanged. A rune that no range covers is returned as it is.
char32_t MapCase(const CaseRange* begin, const CaseRange* end, char32_t r) {
  const CaseRange* it = std::upper_bound(begin, end, r, [](char32_t c, const CaseRange& e) { return c < e.lo; });
  if (it == begin) return r;
  --it;
  if (r > it->hi || (r - it->lo) % it->stride != 0) return r;
  // Computed as a signed number because many deltas are negative.
  return static_cast<char32_t>(static_cast<int>(r) + it->delta);
}

// ASCII is answered without a table search; the tables take over from 0x80.
char32_t LowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  return MapCase(std::begin(kToLower), std::end(kToLower), r);
}

char32_t UpperRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 32 : r;
  return MapCase(std::begin(kToUpper), std::end(kToUpper), r);
}

// One representative of a rune's simple case-folding orbit (k, K and the Kelvin sign alike).
char32_t FoldRune(char32_t r) {
  if (r < 0x80) return LowerRune(r);
  // Without this, 0x130 would go down by 199 to 'i', and 0x131 would go up to 'I' and then down to
  // 'i', so both would compare equal to a plain i.
  if (r == 0x130 || r == 0x131) return r;  // dotted and dotless i fold only with themselves
  // Going up first joins lower-case variants that share a capital: 0x3C2 and 0x3C3 both become
  // 0x3A3 and then 0x3C3. The Kelvin sign 0x212A has no upper mapping and goes straight down to
  // 'k'.
  return LowerRune(UpperRune(r));
}

// The replacement rune for malformed bytes is not in the set, so TrimSpace stops at such bytes
// instead of removing them.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Counts a malformed byte as one rune. DecodeRune reports a size of at least 1 for non-empty text,
// which is what ends this loop and the others built like it.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    DecodeRune(s.substr(i), size);
    i += size;
    ++n;
  }
  return n;
}

// Writes exactly `digits` digits, highest first, with leading zeros; bits above them are dropped.
// 0x1F with 4 digits gives 001f.
void AppendHex(std::string& out, unsigned long long v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// A rune escaped as inside a quoted literal; surrogates and values past U+10FFFF read as U+FFFD.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  // Tested before the printable check, which could otherwise copy a quote or a backslash as it
  // stands and make the literal end early or read differently.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrintRune(r)) : IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // The escape length follows the value: two digits for ASCII control characters, four below
  // 0x10000, eight above. 0x01 gives \x01 and 0x1F600 gives \U0001f600.
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

std::string Quote(std::string_view s, bool ascii_only) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    char32_t r = DecodeRune(s.substr(i), size);
    // The size tells a malformed byte from a genuine U+FFFD in the text, which takes three bytes.
    // The malformed byte is written by value, 0xFF as \xff, so the output still shows what was
    // there.
    if (r == kRuneError && size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += size;
  }
  out += '"';
  return out;
}

// Tells whether the text can stand between backquotes unchanged, where nothing can be escaped. A
// backquote, a malformed byte, U+FEFF and control characters other than tab rule it out, newline
// included; Str then falls back to Quote.
bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    char32_t r = DecodeRune(s.substr(i), size);
    if ((r == kRuneError && size == 1) || r == '`' || r == 0xFEFF) return false;
    if (r != '\t' && (r < ' ' || r == 0x7F)) return false;
    i += size;
  }
  return true;
}

// Hexadecimal form of %x and %X: -0x1.8p+01, 0x0p+00; prec -1 for as many digits as needed.
std::string HexFloatText(double v, bool single, char verb, int prec) {
  const int mantbits = single ? 23 : 52;
  const int expbits = single ? 8 : 11;
  const int bias = single ? -127 : -1023;
  std::uint64_t bits = 0;
  if (single) {
    // Narrowed first, so that the digits are those of the 32-bit value and not of its widened
    // form.
    float f = static_cast<float>(v);
    std::uint32_t b32 = 0;
    std::memcpy(&b32, &f, sizeof b32);
    bits = b32;
  } else {
    std::memcpy(&bits, &v, sizeof bits);
  }
  // Nothing but the sign bit is left after this shift. Reading the bits instead of comparing with
  // zero keeps the sign of negative zero.
  const bool neg = (bits >> (mantbits + expbits)) != 0;
  int exp = static_cast<int>(bits >> mantbits) & ((1 << expbits) - 1);
  std::uint64_t mant = bits & ((std::uint64_t{1} << mantbits) - 1);
  if (exp == 0) {
    // An exponent field of 0 has the same scale as 1 but no implied leading 1, so the field is
    // raised here and the leading bit is added in the other branch alone.
    ++exp;  // subnormal
  } else {
    mant |= std::uint64_t{1} << mantbits;
  }
  exp += bias;
  // Zero has no leading bit to normalize, so its exponent is fixed at 0, which prints as p+00.
  if (mant == 0) exp = 0;
  // The leading 1, if any, at bit 60.
  mant <<= 60 - mantbits;
  // Moves the first set bit of a subnormal up to bit 60 and lowers the exponent for each step.
  // Normal values have that bit set already, and zero skips the loop.
  while (mant != 0 && (mant & (std::uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // Below bit 60 there is room for 15 hex digits, so a precision of 15 or more drops nothing and
  // needs no rounding.
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec) * 4;
    // The bits about to be dropped, moved up so that exactly half of the last kept digit equals
    // bit 59.
    const std::uint64_t extra = (mant << shift) & ((std::uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds to nearest, with ties to even: or-ing in the lowest kept bit pushes an exact half
    // over the limit when that bit is odd. For 1.5 at precision 0 the kept part is 1 and the rest
    // is exactly half, so it goes up to 2.
    if ((extra | (mant & 1)) > (std::uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // The rounding carried into bit 61. Halving the mantissa and raising the exponent restores a
    // single leading 1, so 1.5 at precision 0 ends as 0x1p+01.
    if ((mant & (std::uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = verb == 'X' ? kUpperHex : kLowerHex;
  std::string out;
  if (neg) out += '-';
  out += '0';
  out += verb;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  // Drops the leading digit off the top and brings the first fraction digit to bits 60 to 63, from
  // where both loops below read.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    for (; mant != 0; mant <<= 4) out += hex[(mant >> 60) & 15];
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i, mant <<= 4) out += hex[(mant >> 60) & 15];
  }
  out += verb == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  std::string digits = std::to_string(exp < 0 ? -exp : exp);
  // The exponent has at least two digits, as in p+01.
  if (digits.size() < 2) out += '0';
  out += digits;
  return out;
}

// Float text in the verb's form: 'e' 'E' 'f' 'F' 'g' 'G', prec -1 for the shortest form.
std::string FloatText(double v, bool single, char verb, int prec) {
  // Takes finite values: Float deals with NaN and the infinities before it calls here.
  if (verb == 'x' || verb == 'X') return HexFloatText(v, single, verb, prec);
  char buf[400];
  std::to_chars_result res{};
  auto conv = [&](std::chars_format form) {
    // Without a precision, to_chars writes the shortest text that reads back as the same value.
    // This is why a single is converted as a float: 0.1f gives 0.1 and not the longer digits of
    // its double form.
    if (prec < 0) {
      res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), form)
                   : std::to_chars(buf, buf + sizeof buf, v, form);
    } else {
      res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), form, prec)
                   : std::to_chars(buf, buf + sizeof buf, v, form, prec);
    }
  };
  // Setting bit 0x20 turns an ASCII capital into its small letter, so the choice of form ignores
  // case; capitals are put back at the end.
  char lower = static_cast<char>(verb | 0x20);
  if (lower == 'f') {
    conv(std::chars_format::fixed);
  } else if (lower == 'e') {
    conv(std::chars_format::scientific);
  } else if (prec >= 0) {
    conv(std::chars_format::general);
  } else {
    // Shortest %g: exponent form when the decimal exponent is below -4 or at least 6.
    conv(std::chars_format::scientific);
    std::string_view text(buf, res.ptr - buf);
    int exp = 0;
    if (auto e = text.find('e'); e != std::string_view::npos) {
      // from_chars accepts a minus but no plus, so a plus is stepped over. For 1e+05 it reads 05,
      // for 1e-05 it reads -05.
      std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
    }
    // Converts again over the same buffer when the exponent is moderate: 100000 first reads 1e+05
    // and is redone as 100000, while 1000000 stays 1e+06.
    if (!(exp < -4 || exp >= 6)) conv(std::chars_format::fixed);
  }
  std::string text(buf, res.ptr - buf);
  if (verb == 'E' || verb == 'G') {
    for (char& c : text) {
      if (c == 'e') c = 'E';
    }
  }
  return text;
}

}  // namespace

// ---- UTF-8 -------------------------------------------------------------------------------------

char32_t DecodeRune(std::string_view s, std::size_t& size) {
  // Empty input is the one case that reports size 0, so a caller must check for the end of its
  // text before it relies on the size to advance.
  if (s.empty()) {
    size = 0;
    return kRuneError;
  }
  auto b0 = static_cast<unsigned char>(s[0]);
  // Set before any check, so each error return below consumes a single byte and decoding resumes
  // at the very next one.
  size = 1;
  if (b0 < 0x80) return b0;
  int need = 0;
  char32_t r = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin an overlong form of ASCII; they end
  // in the error branch with the stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    // A smaller second byte would encode a value below 0x800, which belongs in two bytes. The
    // limit for 0xF0 does the same for values below 0x10000, and the one for 0xF4 stops at
    // U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kRuneError;
  }
  // A sequence cut off by the end of the text is an error of one byte, like any other malformed
  // one.
  if (s.size() < static_cast<std::size_t>(need) + 1) return kRuneError;
  for (int i = 1; i <= need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kRuneError;
    // Each continuation byte adds six bits. For C3 A9 the lead leaves 3, and 3 << 6 | 0x29 gives
    // 0xE9 with size 2.
    r = (r << 6) | (b & 0x3F);
  }
  size = need + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values out of range are replaced here, so whatever the caller passes, the bytes
  // appended are valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // The reverse of DecodeRune: 0xE9 splits into 3 and 0x29 and is written as C3 A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// ---- Printer -----------------------------------------------------------------------------------

void Printer::Pad(std::string_view s, bool numeric) {
  // A negative width means that the directive gave none.
  if (spec.width < 0) {
    out_ += s;
    return;
  }
  // Width counts runes, so accented text lines up. Callers set numeric for text they know to be
  // ASCII, where bytes and runes are the same number.
  std::size_t n = numeric ? s.size() : RuneCount(s);
  // Compared before subtracting, because the difference is unsigned and would wrap for text wider
  // than the field.
  std::size_t fill = static_cast<std::size_t>(spec.width) > n ? spec.width - n : 0;
  if (spec.minus) {
    out_ += s;
    out_.append(fill, ' ');
  } else {
    // Zero fill applies to text too: %05s of ab gives 000ab. Callers that must not get zeros clear
    // the flag around the call.
    out_.append(fill, spec.zero ? '0' : ' ');
    out_ += s;
  }
}

// Writes the complaint for a verb the type does not support, such as %!d(bool=true). The verb is
// switched to 'v' while print_v runs; every callback must accept 'v', or it would come back here
// without end. The old verb is restored because later elements of the same list still need it.
void Printer::BadVerb(std::string_view type, const auto& print_v) {
  out_ += "%!";
  AppendRune(out_, spec.verb);
  out_ += '(';
  out_ += type;
  out_ += '=';
  char32_t verb = std::exchange(spec.verb, U'v');
  print_v();
  spec.verb = verb;
  out_ += ')';
}

// Sign and digits padded with blanks: zero padding is already in the digits.
void Printer::PadNumber(std::string_view sign, std::string_view digits) {
  std::string text(sign);
  text += digits;
  // With both a precision and the zero flag the flag loses: %08.3d of 5 gives 005 after five
  // blanks. The flag is restored for the next element that uses the same spec.
  bool zero = std::exchange(spec.zero, false);
  Pad(text, true);
  spec.zero = zero;
}

namespace {

// Go's rules: precision is the least number of digits; zero padding fills the width after the sign.
std::string IntegerText(const FmtSpec& spec, unsigned long long magnitude, bool negative, int base, bool upper,
                        std::string& sign) {
  // Digits, fill and prefix are collected lowest first and turned round once at the end, which is
  // why the prefixes below are spelled backwards.
  std::string digits;
  const char* table = upper ? kUpperHex : kLowerHex;
  // Zero under an explicit precision of 0 has no digits and no sign, so just the padding remains.
  if (magnitude == 0 && spec.prec == 0) return digits;
  do {
    digits += table[magnitude % base];
    magnitude /= base;
  } while (magnitude > 0);
  int min = spec.prec;
  // Zero padding is expressed as a minimum digit count, with one column kept for a sign. For -42
  // under %06d the minimum is 5, the digits become 00042 and the result is -00042.
  if (min < 0 && spec.zero && spec.width > 0 && !spec.minus) {
    min = spec.width;
    if (negative || spec.plus || spec.space) --min;
  }
  while (static_cast<int>(digits.size()) < min) digits += '0';
  // The prefix comes on top of the zero fill: %#06x of 255 gives 0x0000ff, eight columns wide.
  // Octal gets its leading 0 only when the highest digit is not 0 already; at least one digit
  // exists at this point, so back() is valid.
  if (spec.sharp) {
    if (base == 16) digits += upper ? "X0" : "x0";
    if (base == 8 && digits.back() != '0') digits += '0';
    if (base == 2) digits += "b0";
  }
  if (spec.verb == 'O') digits += "o0";
  std::reverse(digits.begin(), digits.end());
  sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  return digits;
}

}  // namespace

void Printer::Uint(unsigned long long v, std::string_view type) {
  int base = 10;
  switch (spec.verb) {
    case 'v': case 'd': break;
    case 'b': base = 2; break;
    case 'o': case 'O': base = 8; break;
    case 'x': case 'X': base = 16; break;
    case 'c': {
      std::string s;
      // Compared at full width before the cast, since narrowing first could turn a huge value into
      // a valid code point.
      AppendRune(s, v > 0x10FFFF ? kRuneError : static_cast<char32_t>(v));
      Pad(s);
      return;
    }
    case 'q': {
      std::string s = "'";
      AppendEscapedRune(s, v > 0x10FFFF ? kRuneError : static_cast<char32_t>(v), '\'', spec.plus);
      s += '\'';
      Pad(s);
      return;
    }
    case 'U': {
      std::string hex;
      // Leaves no digits at all for 0; the fill that follows brings it to at least four, so 0
      // gives U+0000 and 0x41 gives U+0041.
      for (unsigned long long n = v; n > 0; n >>= 4) hex += kUpperHex[n & 0xF];
      while (hex.size() < static_cast<std::size_t>(std::max(4, spec.prec))) hex += '0';
      std::reverse(hex.begin(), hex.end());
      std::string s = "U+" + hex;
      // The sharp flag adds the character itself, as in U+0041 'A', when it is a printable code
      // point.
      if (spec.sharp && v <= 0x10FFFF && IsPrintRune(static_cast<char32_t>(v))) {
        s += " '";
        AppendRune(s, static_cast<char32_t>(v));
        s += '\'';
      }
      // The field is filled with blanks even if zeros were asked for, as zeros in front of U+
      // would make no sense.
      bool zero = std::exchange(spec.zero, false);
      Pad(s);
      spec.zero = zero;
      return;
    }
    default: BadVerb(type, [&] { Uint(v, type); }); return;
  }
  std::string sign;
  std::string digits = IntegerText(spec, v, false, base, spec.verb == 'X', sign);
  PadNumber(sign, digits);
}

void Printer::Int(long long v, std::string_view type) {
  switch (spec.verb) {
    case 'v': case 'd': case 'b': case 'o': case 'O': case 'x': case 'X': break;
    case 'c': case 'q':
      // A negative number is no code point, so it prints as the replacement rune.
      Uint(v < 0 ? kRuneError : static_cast<unsigned long long>(v), type);
      return;
    case 'U': Uint(static_cast<unsigned long long>(v), type); return;  // -42: U+FFFFFFFFFFFFFFD6
    default: BadVerb(type, [&] { Int(v, type); }); return;
  }
  int base = spec.verb == 'b' ? 2 : (spec.verb == 'o' || spec.verb == 'O') ? 8
           : (spec.verb == 'x' || spec.verb == 'X') ? 16 : 10;
  // Negated as unsigned, because the lowest long long has no positive counterpart: 0 - 2^63 wraps
  // to 2^63, the right magnitude.
  unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  std::string sign;
  std::string digits = IntegerText(spec, magnitude, v < 0, base, spec.verb == 'X', sign);
  PadNumber(sign, digits);
}

void Printer::Float(double v, bool single, std::string_view type) {
  char verb = 0;
  // Stays negative for the g, v and x verbs without a precision, which asks FloatText for the
  // shortest form; the f and e verbs fall back to 6 digits.
  int prec = spec.prec;
  switch (spec.verb) {
    case 'v': verb = 'g'; break;
    case 'g': case 'G': verb = static_cast<char>(spec.verb); break;
    case 'f': case 'F': case 'e': case 'E':
      verb = static_cast<char>(spec.verb);
      if (prec < 0) prec = 6;
      break;
    case 'x': case 'X': verb = static_cast<char>(spec.verb); break;
    default: BadVerb(type, [&] { Float(v, single, type); }); return;
  }
  std::string num;
  if (std::isnan(v)) {
    num = "NaN";
  } else if (std::isinf(v)) {
    num = v > 0 ? "+Inf" : "-Inf";
  } else {
    num = FloatText(v, single, verb, prec);
  }
  std::string sign;
  std::string_view body = num;
  // The sign is split off so that zeros can go between it and the digits. A value without one gets
  // a provisional plus, which the steps below keep, turn into a blank or remove.
  if (body.front() == '-' || body.front() == '+') {
    sign = body.front();
    body.remove_prefix(1);
  } else {
    sign = "+";
  }
  if (spec.space && sign == "+" && !spec.plus) sign = " ";
  if (body == "Inf" || body == "NaN") {
    // Not padded with zeros; NaN shows a sign only when asked for.
    if (body == "NaN" && !spec.space && !spec.plus) sign.clear();
    bool zero = std::exchange(spec.zero, false);
    Pad(sign + std::string(body), true);
    spec.zero = zero;
    return;
  }
  // Finite values alone get here, and they show a plus only on request; an infinity has returned
  // above with its plus kept.
  if (sign == "+" && !spec.plus) sign.clear();
  // For -3.14159 under %08.2f the sign takes one column and 3.14 four, so three zeros go between
  // them: -0003.14. Through Pad the zeros would end up in front of the minus.
  if (spec.zero && spec.width > 0 && !spec.minus &&
      static_cast<std::size_t>(spec.width) > sign.size() + body.size()) {
    out_ += sign;
    out_.append(spec.width - sign.size() - body.size(), '0');
    out_ += body;
    return;
  }
  Pad(sign + std::string(body), true);
}

void Printer::Str(std::string_view s, std::string_view type) {
  switch (spec.verb) {
    case 'v':
    case 's':
      Pad(TruncatedToPrecision(s));
      return;
    case 'q':
      s = TruncatedToPrecision(s);
      if (spec.sharp && CanBackquote(s)) {
        Pad("`" + std::string(s) + "`");
      } else {
        Pad(Quote(s, spec.plus));
      }
      return;
    case 'x':
    case 'X': {
      const char* table = spec.verb == 'X' ? kUpperHex : kLowerHex;
      // For the hex verbs the precision counts bytes, unlike the text verbs, where it counts
      // runes.
      std::size_t n = spec.prec >= 0 ? std::min<std::size_t>(s.size(), spec.prec) : s.size();
      std::string hex;
      for (std::size_t i = 0; i < n; ++i) {
        if (spec.space && i > 0) hex += ' ';
        // With the space flag each byte has its own prefix, otherwise there is one for the whole:
        // hi gives 0x68 0x69 or 0x6869.
        if (spec.sharp && (spec.space || i == 0)) hex += spec.verb == 'X' ? "0X" : "0x";
        auto b = static_cast<unsigned char>(s[i]);
        hex += table[b >> 4];
        hex += table[b & 0xF];
      }
      Pad(hex, true);
      return;
    }
    default: BadVerb(type, [&] { Str(s, type); }); return;
  }
}

// The first `prec` runes of the text, when a precision is set.
std::string_view Printer::TruncatedToPrecision(std::string_view s) const {
  // The result is a view into the argument's own text, cut between runes, so a multi-byte
  // character is never split. A precision past the end returns the whole text.
  if (spec.prec < 0) return s;
  std::size_t i = 0;
  for (int n = 0; n < spec.prec && i < s.size(); ++n) {
    std::size_t size = 0;
    DecodeRune(s.substr(i), size);
    i += size;
  }
  return s.substr(0, i);
}

void Printer::Char(char c) {
  switch (spec.verb) {
    case 'v': case 's': case 'c': Pad(std::string(1, c)); return;
    case 'q': {
      std::string s = "'";
      // Widened as unsigned, so that a byte above 0x7F stands for a code point from 0x80 to 0xFF
      // instead of a sign-extended value.
      AppendEscapedRune(s, static_cast<unsigned char>(c), '\'', spec.plus);
      Pad(s + "'");
      return;
    }
    // The remaining verbs treat the character as a number: %d of 'A' gives 65.
    default: Int(static_cast<unsigned char>(c), "char"); return;
  }
}

void Printer::Bool(bool v) {
  if (spec.verb == 't' || spec.verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    BadVerb("bool", [&] { Bool(v); });
  }
}

void Printer::Bytes(const std::uint8_t* data, std::size_t size) {
  switch (spec.verb) {
    case 's': case 'q': case 'x': case 'X':
      Str(std::string_view(reinterpret_cast<const char*>(data), size));
      return;
    default:
      // The verb, width and flags apply to each number and not to the list, so %3d pads every
      // element while the brackets stay unpadded.
      out_ += '[';
      for (std::size_t i = 0; i < size; ++i) {
        if (i > 0) out_ += ' ';
        Uint(data[i], "uint8");
      }
      out_ += ']';
  }
}

void Printer::Duration(long long ns) {
  switch (spec.verb) {
    case 'v': case 's': case 'q': case 'x': case 'X':
      // The text verbs work on the written form, such as 1.5s; %d and the other number verbs print
      // the count of nanoseconds.
      Str(DurationString(std::chrono::nanoseconds(ns)), "time.Duration");
      return;
    default: Int(ns, "time.Duration"); return;
  }
}

void Printer::ErrorText(const Error& e) {
  switch (spec.verb) {
    case 'v': case 's': case 'w': case 'q': case 'x': case 'X': {
      char32_t verb = spec.verb;
      // Str has no case for 'w' and would report it as a bad verb, so the error is printed as
      // under 'v' and the verb is then put back.
      if (verb == 'w') spec.verb = 'v';
      Str(e.Text());
      spec.verb = verb;
      return;
    }
    default: BadVerb("tovra.Error", [&] { Str(e.Text()); }); return;
  }
}

void Printer::Nil() { Pad("<nil>"); }

void Printer::NullValue() {
  if (depth_ > 0) {
    out_ += "<nil>";  // inside a composite: under every verb, never padded
    return;
  }
  // A bare null under %v is padded like other text; under another verb it gives the complaint
  // form, such as %!d(<nil>), with no type since it has none.
  if (spec.verb == 'v') {
    Nil();
    return;
  }
  out_ += "%!";
  AppendRune(out_, spec.verb);
  out_ += "(<nil>)";
}

// Walks the value recursively and sends each leaf to the method for its kind, all under the same
// spec. Width and verb therefore act on every key and item: %d over an object prints numbers
// normally but reports its string keys as bad verbs.
void Printer::Untyped(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: {
      out_ += "map[";
      // Kept alive until the closing bracket; NullValue reads depth_ to tell a contained null from
      // a bare one.
      Nested nested(*this);
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out_ += ' ';
        first = false;
        Str(key);
        out_ += ':';
        Untyped(item);
      }
      out_ += ']';
      return;
    }
    case Value::value_t::array: {
      out_ += '[';
      Nested nested(*this);
      bool first = true;
      for (const auto& item : v) {
        if (!first) out_ += ' ';
        first = false;
        Untyped(item);
      }
      out_ += ']';
      return;
    }
    case Value::value_t::string: Str(v.get_ref<const std::string&>()); return;
    case Value::value_t::boolean: Bool(v.get<bool>()); return;
    case Value::value_t::number_integer: Int(v.get<std::int64_t>(), "int64"); return;
    case Value::value_t::number_unsigned: Uint(v.get<std::uint64_t>(), "uint64"); return;
    case Value::value_t::number_float: Float(v.get<double>(), false, "float64"); return;
    case Value::value_t::binary: {
      const auto& bin = v.get_binary();
      Bytes(bin.data(), bin.size());
      return;
    }
    default: NullValue(); return;
  }
}

// Gives the names in Go's spelling. They match the type names that Untyped passes for numbers, so
// a bad-verb message and a type name agree.
std::string UntypedTypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: return "map[string]interface {}";
    case Value::value_t::array: return "[]interface {}";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer: return "int64";
    case Value::value_t::number_unsigned: return "uint64";
    case Value::value_t::number_float: return "float64";
    case Value::value_t::binary: return "[]uint8";
    default: return "<nil>";
  }
}

// ---- the format loop ---------------------------------------------------------------------------

namespace {

constexpr long long kMaxWidth = 1000000;

// Digits at format[i...]: the number, or -1 when there are none.
int ParseNumber(std::string_view format, std::size_t& i) {
  if (i >= format.size() || format[i] < '0' || format[i] > '9') return -1;
  long long n = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Accumulation stops once the cap is passed, so a long run of digits cannot overflow, yet
    // every digit is still consumed: %99999999999d is read whole and gets the width 1000000.
    if (n <= kMaxWidth) n = n * 10 + (format[i] - '0');
    ++i;
  }
  return n > kMaxWidth ? static_cast<int>(kMaxWidth) : static_cast<int>(n);
}

}  // namespace

std::string FormatArgs(std::string_view format, const FmtArg* args, std::size_t count, int* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  Printer p(out);
  std::size_t arg = 0;
  std::size_t i = 0;
  const std::size_t end = format.size();
  // A '*' width or precision: the next argument as a number, or false.
  auto star = [&](long long& n) {
    // A missing argument consumes nothing, while one that is no integer or is out of range is
    // still used up, so the directive's value comes from the argument after it.
    if (arg >= count) return false;
    bool ok = args[arg].to_int(args[arg].ptr, n) && n >= -kMaxWidth && n <= kMaxWidth;
    ++arg;
    return ok;
  };
  while (i < end) {
    std::size_t start = i;
    while (i < end && format[i] != '%') ++i;
    out.append(format, start, i - start);
    if (i >= end) break;
    ++i;
    FmtSpec& spec = p.spec;
    // Each directive starts from a clean spec; flags, width and precision do not carry over from
    // the one before.
    spec = FmtSpec{};
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        // Minus beats zero in either order: here when it came first, in its own branch when it
        // comes later.
        spec.zero = !spec.minus;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    if (i < end && format[i] == '*') {
      ++i;
      long long n = 0;
      if (star(n)) {
        // A negative width argument means left alignment in a field of that size: -8 acts like
        // %-8.
        if (n < 0) {
          spec.minus = true;
          spec.zero = false;
          n = -n;
        }
        spec.width = static_cast<int>(n);
      } else {
        out += "%!(BADWIDTH)";
      }
    } else {
      // The -1 for no digits is also how the spec marks a missing width, so it is stored as it is.
      spec.width = ParseNumber(format, i);
    }
    if (i < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        long long n = 0;
        if (star(n)) {
          // A negative precision argument counts as no precision.
          spec.prec = n < 0 ? -1 : static_cast<int>(n);
        } else {
          out += "%!(BADPREC)";
        }
      } else {
        // A point with no digits after it means precision 0, so %.f prints no decimals.
        spec.prec = std::max(0, ParseNumber(format, i));
      }
    }
    // The format ended inside a directive, as in a lone % or %5. Arguments left over are still
    // listed below as extra.
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    std::size_t size = 0;
    // Read as a rune, so that a verb outside ASCII is consumed whole and repeated intact in an
    // error message.
    char32_t verb = DecodeRune(format.substr(i), size);
    i += size;
    spec.verb = verb;
    // Takes no argument, and whatever flags or width came before it are ignored.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // The loop goes on, so that each further directive without an argument leaves its own mark in
    // the output.
    if (arg >= count) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    // Under 'v' the plus flag asks for more detail rather than for signs, so it moves to plus_v
    // and numbers inside do not show a plus.
    if (verb == 'v') {
      spec.plus_v = spec.plus;
      spec.plus = false;
      spec.sharp = false;
    }
    const FmtArg& a = args[arg++];
    // Records the index of the first %w argument that holds an error. The caller must preset
    // *wrapped to a negative number; once an index is stored, later %w directives leave it alone.
    if (verb == 'w' && wrapped != nullptr && *wrapped < 0 && a.as_error(a.ptr) != nullptr) {
      *wrapped = static_cast<int>(&a - args);
    }
    // %T prints the name of the type as a string, so width and precision still work on it.
    if (verb == 'T') {
      spec.verb = 's';
      p.Str(a.type_name(a.ptr));
      continue;
    }
    a.print(p, a.ptr);
  }
  if (arg < count) {
    // Extra arguments are printed under a fresh spec, not with the flags of the last directive.
    // The list reads type=value, separated by commas.
    p.spec = FmtSpec{};
    out += "%!(EXTRA ";
    for (std::size_t j = arg; j < count; ++j) {
      if (j > arg) out += ", ";
      std::string type = args[j].type_name(args[j].ptr);
      if (type == "<nil>") {  // an empty untyped value has neither type nor value
        out += type;
        continue;
      }
      out += type;
      out += '=';
      args[j].print(p, args[j].ptr);
    }
    out += ')';
  }
  return out;
}

}  // namespace tovra::detail

namespace tovra {

namespace {

// Appends to the reversed text the fraction of v / 10^prec without trailing zeros (and without
// the point when it is zero); returns the whole part.
unsigned long long PrependFraction(std::string& rev, unsigned long long v, int prec) {
  // Digits come off the low end, and zeros are skipped until the first other digit appears. With v
  // 1500 and prec 3 they are 0, 0, 5: the text gains "5." (reversed .5) and 1 is returned. With
  // prec 0 nothing is added and v comes back.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void PrependInt(std::string& rev, unsigned long long v) {
  // Runs at least once, so that 0 is written as a digit; 1h0m0s depends on it.
  do {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  long long n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, so that the lowest count keeps its true magnitude.
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  std::string rev;  // built back to front
  // Below one second a single smaller unit is used, with a fraction if needed: 1500 ns gives
  // 1.5µs. The s goes in first and the prefix letter after it, since the text is reversed at the
  // end.
  if (u < 1000000000ULL) {
    int prec = 0;
    rev += 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      rev += 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes are swapped here because the final reversal works on bytes and would
      // otherwise break the character.
      rev += "\xb5\xc2";  // "µ" reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = PrependFraction(rev, u, prec);
    PrependInt(rev, u);
  } else {
    rev += 's';
    // Leaves whole seconds in u. For 3661.5 s that is 3661: 1 second with .5, then 61 minutes of
    // which 1 stays, then 1 hour, giving 1h1m1.5s. Larger units appear only when reached, and
    // hours are the largest, so they can grow past 24.
    u = PrependFraction(rev, u, 9);
    PrependInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      PrependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        PrependInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  std::reverse(rev.begin(), rev.end());
  return rev;
}

std::string TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t size = 0;
    char32_t r = detail::DecodeRune(s.substr(begin), size);
    if (!detail::IsSpaceRune(r)) break;
    begin += size;
  }
  std::size_t end = s.size();
  // Stops at begin, so text made of nothing but spaces gives an empty string.
  while (end > begin) {
    // Step back to the start of the last rune.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t size = 0;
    char32_t r = detail::DecodeRune(s.substr(start, end - start), size);
    // The rune found must end exactly at end. In an a followed by a stray 0x80 the step back lands
    // on the a, whose size 1 falls short, so the last byte is judged alone, is no space, and ends
    // the trimming.
    if (start + size != end) {
      start = end - 1;  // not one whole rune: the last byte alone
      r = detail::kRuneError;
    }
    if (!detail::IsSpaceRune(r)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string ToLower(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  out.reserve(s.size());
  if (ascii) {
    // Pure ASCII keeps its length and needs no decoding.
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    char32_t r = detail::DecodeRune(s.substr(i), size);
    // The length may change on this path: 0x130 shrinks from two bytes to one, 0x23A grows from
    // two to three. A malformed byte comes out as an encoded U+FFFD.
    detail::AppendRune(out, detail::LowerRune(r));
    i += size;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Each text has its own index because equal runes can differ in length: the Kelvin sign takes
  // three bytes, the k it matches one.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    // Two ASCII bytes are compared without decoding. As soon as one side is not ASCII both are
    // decoded, since such a rune can still fold to an ASCII letter.
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && detail::LowerRune(ca) != detail::LowerRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    std::size_t sa = 0, sb = 0;
    char32_t ra = detail::DecodeRune(a.substr(i), sa);
    char32_t rb = detail::DecodeRune(b.substr(j), sb);
    // Malformed bytes decode to the same replacement rune, so any two of them count as equal here.
    if (ra != rb && detail::FoldRune(ra) != detail::FoldRune(rb)) return false;
    i += sa;
    j += sb;
  }
  // Both texts must be used up, otherwise one is just a prefix of the other.
  return i == a.size() && j == b.size();
}

}  // namespace tovra
