#include "methods.h"

#include "inflate.h"

namespace drumel {
namespace {

using Factory = frame::MemberDecoder* (*)(frame::InputStream&, const ZipMember&, int16_t*);

struct Method {
  const char* name;
  Factory create;  // null: listed, not decoded
};

// Methods 2 to 5 are one decoder, its reduction factor the method number
// less 1.
const Method kMethods[] = {
    {"none", createStoredDecoder},   {"shrnk", createShrinkDecoder},
    {"redc1", createReduceDecoder},  {"redc2", createReduceDecoder},
    {"redc3", createReduceDecoder},  {"redc4", createReduceDecoder},
    {"impld", createExplodeDecoder}, {"token", nullptr},
    {"deflt", createInflateDecoder},
};
constexpr uint16_t kMethodCount = sizeof kMethods / sizeof kMethods[0];

}  // namespace

const char* methodName(uint16_t method) {
  return method < kMethodCount ? kMethods[method].name : "-?\?\?-";
}

bool methodDecodable(uint16_t method) {
  return method < kMethodCount && kMethods[method].create != nullptr;
}

int16_t createDecoder(frame::InputStream& in,
                      const ZipMember& member,
                      frame::MemberDecoder** decoder) {
  *decoder = nullptr;
  if (!methodDecodable(member.method))
    return ResultUnknownFormat;
  int16_t result;
  *decoder = kMethods[member.method].create(in, member, &result);
  return result;
}

frame::MemberDecoder* createStoredDecoder(frame::InputStream& in,
                                          const ZipMember& m,
                                          int16_t* result) {
  return frame::MemberDecoder::create<StoredDecoder>(result, in, m);
}

frame::MemberDecoder* createInflateDecoder(frame::InputStream& in,
                                           const ZipMember& m,
                                           int16_t* result) {
  return frame::MemberDecoder::create<InflateDecoder>(result, in, m);
}

}  // namespace drumel
