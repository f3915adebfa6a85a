// PMarc 1's 32 fixed rank trees, shared by the decoder and the tests'
// encoder.
#pragma once

namespace pafnor {

// The 32 rank trees, each leaf as its bit string and the range it gives
// (a-f for ranges 0-5). Tree 17 reaches d and e twice and a and b never,
// as the format has it; tree 31 gives range 0 with no bits.
inline constexpr const char* kRankTrees[32] = {
    "0000a 0001b 001c 01d 10e 11f",
    "000a 001b 010c 011f 10d 11e",
    "000a 001b 01c 10d 110e 111f",
    "00a 010b 011c 10d 110e 111f",
    "00a 010b 011d 10c 110e 111f",
    "00a 010b 0110e 0111f 10c 11d",
    "00a 01b 100c 101d 110e 111f",
    "00a 01b 100c 1010e 1011f 11d",
    "00a 01b 10c 110d 1110e 1111f",
    "0a 1000b 1001f 101c 110d 111e",
    "0a 1000b 10010e 10011f 101c 11d",
    "0a 1000b 1001c 101d 110e 111f",
    "0a 100b 1010c 1011f 110d 111e",
    "0a 100b 101c 110d 1110e 1111f",
    "0a 100b 1010d 10110e 10111f 11c",
    "0a 10b 1100c 1101d 1110e 1111f",
    "0a 10b 110c 1110d 11110e 11111f",
    "000d 001e 01c 10d 11e",
    "00a 010b 011e 10c 11d",
    "00a 01b 10c 110d 111e",
    "0a 1000b 1001e 101c 11d",
    "0a 100b 101c 110d 111e",
    "0a 100b 1010d 1011e 11c",
    "0a 10b 110c 1110d 1111e",
    "000a 001b 01c 1d",
    "00a 010b 011d 1c",
    "00a 01b 10c 11d",
    "0a 100b 101d 11c",
    "0a 10b 110c 111d",
    "0a 10b 11c",
    "0a 1b",
    "",
};

}  // namespace pafnor
