// Names and comments from the old formats: archive members and picture
// comments were written in the code page of the machine that made them,
// which for these formats is mostly Shift-JIS (CP932). The host shows and
// writes them as UTF-8.
#pragma once

#include <string>

namespace dibhost {

// True when `raw` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
bool isUtf8(const std::string& raw);

// Converts `raw` from CP932 to UTF-8 into `utf8`. False, leaving `utf8`
// untouched, when `raw` is not valid CP932 (a lone lead byte, an unassigned
// code).
bool convertShiftJis(const std::string& raw, std::string& utf8);

// Text from a module (a member name, a comment) as UTF-8 for showing: kept
// when it is valid UTF-8, converted from Shift-JIS (CP932 via iconv) when
// valid there, else with the bytes that are neither shown escaped ("\x9F").
// C1 control characters become '?'; C0 controls are left for printable().
std::string displayText(const std::string& raw);

// The name to write on disk for a member: converted to UTF-8 when it is
// valid Shift-JIS and not valid UTF-8, else unchanged. Whole-name
// conversion keeps the real separators: CP932 maps 0x5C to '\' only where
// it is a character of its own, never as the second byte of a double-byte
// character.
std::string diskName(const std::string& raw);

}  // namespace dibhost
