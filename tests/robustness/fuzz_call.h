// Internal header, not for hosts: one CALC_L_R call decoded from fuzz bytes.
//
// Every byte string decodes to a call, so the fuzzer can mutate freely. The
// layout (little-endian, missing bytes read as zero):
//
//   header   int32 dischargeIndex, auxInt2, auxInt3, auxInt4, rateCode
//            double auxReal1..4, voltageFactor1..3
//            int32 capacitanceCode, sampleCount
//            uint8 pointerFlags (bit 0: samples null; bits 1..7: one output null)
//            uint8 recordKind
//   record   Raw:       the remaining bytes are samples, repeated to fill the count
//            Constant:  double level, then edits
//            Discharge: double L, R, V0, noiseRms; int32 discharge sample,
//                       rise samples; uint32 noise seed; then edits
//   edit     uint8 operation, int32 first, int32 length, double value
//
// The synthesised records let the fuzzer start from a real ringing pulse and
// reach the estimation stages; the edits then clip, flatten, scale, shift or
// poison (NaN, infinities, denormals) any stretch of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/constants.h"

namespace coilfit::robustness {

// The target owns room for this many samples and waveform values, so counts
// above the library's 8192 are passed with a buffer that really holds them.
inline constexpr int OwnedCapacity = MaxRecordSamples + 256;

enum class RecordKind : std::uint8_t { Raw = 0, Constant = 1, Discharge = 2 };
enum class EditOp : std::uint8_t { Set = 0, ClipAbove = 1, ClipBelow = 2, Scale = 3, Add = 4 };

struct Edit {
    EditOp op;
    std::int32_t first, length;
    double value;
};

// How the record is made; the sample count comes from the call.
struct RecordRecipe {
    RecordKind kind = RecordKind::Discharge;
    std::vector<double> raw;  // Raw
    double level = 0.0;       // Constant
    double L = 100e-6, R = 0.5, V0 = 990.0, noiseRms = 0.0;  // Discharge
    std::int32_t dischargeAt = 500, riseSamples = 0;
    std::uint32_t seed = 1;
    std::vector<Edit> edits;
};

enum PointerFlag : std::uint8_t {
    NullSamples = 1 << 0,
    NullV0 = 1 << 1,
    NullL = 1 << 2,
    NullR = 1 << 3,
    NullCx = 1 << 4,
    NullError = 1 << 5,
    NullIterations = 1 << 6,
    NullWaveform = 1 << 7,
};

struct FuzzCall {
    std::int32_t dischargeIndex = 500, auxInt2 = 0, auxInt3 = 0, auxInt4 = 0, rateCode = 5;
    double auxReal1 = 0, auxReal2 = 0, auxReal3 = 0, auxReal4 = 0;
    double voltageFactor1 = 1000.0, voltageFactor2 = 1.0, voltageFactor3 = 1.0;
    std::int32_t capacitanceCode = 10, sampleCount = 4000;
    std::uint8_t pointerFlags = 0;
    RecordRecipe record;
};

// A decoded sampleCount above OwnedCapacity is folded into 0..OwnedCapacity;
// negative counts stay as they are (the library then reads and writes nothing).
FuzzCall DecodeFuzzCall(const std::uint8_t* data, std::size_t size);
std::vector<std::uint8_t> EncodeFuzzCall(const FuzzCall& call);

// The record of max(sampleCount, 0) samples.
std::vector<double> BuildRecord(const FuzzCall& call);

}  // namespace coilfit::robustness
