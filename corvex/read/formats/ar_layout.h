// The layout of an "ar" archive, shared by the ar reader and the ar writer:
// the signature "!<arch>\n", then per member a 60-byte text header whose
// fields sit at the offsets below (numbers in decimal, the mode in octal,
// left-aligned and padded with blanks), ended by the two bytes "`\n".
#pragma once

#include <cstddef>
#include <string_view>

namespace ar_layout {

constexpr std::string_view kSignature = "!<arch>\n";
constexpr size_t kHeaderSize = 60;

// Offsets and widths of the member header fields.
constexpr size_t kNameOffset = 0, kNameWidth = 16;
constexpr size_t kDateOffset = 16, kDateWidth = 12;
constexpr size_t kUidOffset = 28, kUidWidth = 6;
constexpr size_t kGidOffset = 34, kGidWidth = 6;
constexpr size_t kModeOffset = 40, kModeWidth = 8;
constexpr size_t kSizeOffset = 48, kSizeWidth = 10;
constexpr size_t kFmagOffset = 58;

}  // namespace ar_layout
