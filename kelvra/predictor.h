// Horizontal differencing (Predictor 2) of 8-bit samples: each sample is
// stored as its difference, modulo 256, from the sample `distance` samples
// before it in the row (the same sample of the pixel before).
#pragma once

#include <cstdint>

namespace kelvra {

// Undoes it over the first `count` bytes of a row: as undoPredictorBytewise,
// a running sum for 1 to 4 samples a pixel taken sixteen bytes at a time
// where the processor has SSSE3.
void undoPredictor(uint8_t* row, uint32_t count, uint32_t distance);

// The plain rule, one byte after another.
void undoPredictorBytewise(uint8_t* row, uint32_t count, uint32_t distance);

}  // namespace kelvra
