// The ZIP compression methods: the name each is listed under and the decoder
// GETFILE builds for it.
#pragma once

#include <cstdint>

#include "decoder.h"

namespace drumel {

// The five-character name (four for "none"); "-???-" above method 8.
const char* methodName(uint16_t method);

// True for the methods GETFILE decodes: 0 to 6 and 8.
bool methodDecodable(uint16_t method);

// Builds the decoder for `member.method` in a fixed block: ResultOk,
// ResultUnknownFormat (tokenizing, or a number above 8) or ResultNoMemory.
int16_t createDecoder(frame::InputStream& in,
                      const ZipMember& member,
                      frame::MemberDecoder** decoder);

frame::MemberDecoder* createStoredDecoder(frame::InputStream& in,
                                          const ZipMember& m,
                                          int16_t* result);
frame::MemberDecoder* createShrinkDecoder(frame::InputStream& in,
                                          const ZipMember& m,
                                          int16_t* result);
frame::MemberDecoder* createReduceDecoder(frame::InputStream& in,
                                          const ZipMember& m,
                                          int16_t* result);
frame::MemberDecoder* createExplodeDecoder(frame::InputStream& in,
                                           const ZipMember& m,
                                           int16_t* result);
frame::MemberDecoder* createInflateDecoder(frame::InputStream& in,
                                           const ZipMember& m,
                                           int16_t* result);

}  // namespace drumel
