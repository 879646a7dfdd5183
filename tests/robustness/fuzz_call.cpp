/*
 * Translates between fuzz bytes and a FuzzCall in both directions, and builds the sample record a
 * call describes. Decoding reads the header, then a recipe whose kind decides which fields follow;
 * encoding writes the same fields in the same order, so a change to one side needs the matching
 * change to the other. The record is synthesised from the recipe first and the edits are then
 * applied on top of it.
 */
#include "robustness/fuzz_call.h"

#include <algorithm>
#include <cstring>

#include "support/synthetic_record.h"

namespace coilfit::robustness {
namespace {

// Bounds the edit passes over a decoded record; bytes after the 32nd edit stay unread.
constexpr std::size_t MaxEdits = 32;
// This and EditOps must match the enumerator counts of RecordKind and EditOp, because decoded
// bytes are reduced modulo them: too large gives a value no case handles, too small makes the last
// one unreachable.
constexpr int RecordKinds = 3;
constexpr int EditOps = 5;

// Circuit of the synthesised pulse: the capacitor the call selects, 12 ohm,
// and the rate of the call's rate code (200 MHz for an unknown code).
constexpr double SmallSourceCapacitance = 10e-9;
constexpr double LargeSourceCapacitance = 30e-9;
constexpr double FallbackSampleRate = 200e6;

// Reads fixed-size little-endian values; past the end every value is zero.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
    T Take() {
        // Zeroed first so that a value cut short by the end of input is completed with zeros: a
        // final 05 01 read as int32 gives 261. offset_ never passes size_, so the subtraction
        // below cannot wrap.
        unsigned char bytes[sizeof(T)] = {};
        const std::size_t available = std::min(sizeof(T), size_ - offset_);
        if (available > 0) std::memcpy(bytes, data_ + offset_, available);
        offset_ += available;
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }
    std::size_t Remaining() const { return size_ - offset_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

class ByteWriter {
public:
    template <typename T>
    void Put(T value) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        bytes_.insert(bytes_.end(), bytes, bytes + sizeof(T));
    }
    std::vector<std::uint8_t> Take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

// Folds any int into 0..limit.
std::int32_t Fold(std::int32_t value, std::int32_t limit) {
    // 64 bits, so that limit + 1 and the sum below cannot overflow. The second remainder handles
    // negatives: with limit 9, -3 becomes 7 and 23 becomes 3.
    const std::int64_t span = std::int64_t{limit} + 1;
    return static_cast<std::int32_t>(((std::int64_t{value} % span) + span) % span);
}

std::vector<Edit> TakeEdits(ByteReader& in) {
    std::vector<Edit> edits;
    // The encoded size, 17 bytes, not sizeof(Edit), which may include padding. A shorter tail is
    // dropped instead of being filled with zeros.
    constexpr std::size_t EditBytes = 1 + 4 + 4 + 8;
    while (in.Remaining() >= EditBytes && edits.size() < MaxEdits) {
        Edit e;
        e.op = static_cast<EditOp>(in.Take<std::uint8_t>() % EditOps);
        e.first = in.Take<std::int32_t>();
        e.length = in.Take<std::int32_t>();
        e.value = in.Take<double>();
        edits.push_back(e);
    }
    return edits;
}

// No count is written: TakeEdits reads to the end of the input, so edits must come last in the
// encoding.
void PutEdits(ByteWriter& out, const std::vector<Edit>& edits) {
    for (const Edit& e : edits) {
        out.Put(static_cast<std::uint8_t>(e.op));
        out.Put(e.first);
        out.Put(e.length);
        out.Put(e.value);
    }
}

RecordRecipe TakeRecipe(ByteReader& in) {
    RecordRecipe r;
    // Exhausted input reads as kind 0, so an empty input decodes to Raw with no samples, not to
    // the struct's default Discharge.
    r.kind = static_cast<RecordKind>(in.Take<std::uint8_t>() % RecordKinds);
    switch (r.kind) {
        case RecordKind::Raw:
            // Whole doubles only; up to seven trailing bytes are ignored.
            while (in.Remaining() >= sizeof(double) && r.raw.size() < std::size_t{OwnedCapacity})
                r.raw.push_back(in.Take<double>());
            break;
        case RecordKind::Constant:
            r.level = in.Take<double>();
            r.edits = TakeEdits(in);
            break;
        case RecordKind::Discharge:
            r.L = in.Take<double>();
            r.R = in.Take<double>();
            r.V0 = in.Take<double>();
            r.noiseRms = in.Take<double>();
            r.dischargeAt = in.Take<std::int32_t>();
            r.riseSamples = in.Take<std::int32_t>();
            r.seed = in.Take<std::uint32_t>();
            r.edits = TakeEdits(in);
            break;
    }
    return r;
}

double SampleRateOfCode(std::int32_t rateCode) {
    switch (rateCode) {
        case 1: return 1e7;
        case 2: return 2e7;
        case 3: return 5e7;
        case 4: return 1e8;
        case 5: return 2e8;
        default: return FallbackSampleRate;
    }
}

std::vector<double> Synthesise(const FuzzCall& call, int count) {
    const RecordRecipe& r = call.record;
    std::vector<double> record(static_cast<std::size_t>(count), 0.0);
    if (r.kind == RecordKind::Raw) {
        // The empty check avoids a remainder by zero and leaves the record all zeros. Raw samples
        // 1, 2, 3 fill a count of 5 as 1, 2, 3, 1, 2.
        for (std::size_t i = 0; i < record.size() && !r.raw.empty(); ++i) record[i] = r.raw[i % r.raw.size()];
    } else if (r.kind == RecordKind::Constant) {
        std::fill(record.begin(), record.end(), r.level);
    } else {
        testing::RecordSetup setup;
        setup.L = r.L;
        setup.R = r.R;
        setup.V0 = r.V0;
        setup.sourceCapacitance = call.capacitanceCode == 10 ? SmallSourceCapacitance : LargeSourceCapacitance;
        setup.sourceResistance = SourceResistance;
        setup.sampleRate = SampleRateOfCode(call.rateCode);
        setup.count = count;
        // Folded into range, though still possibly beyond count. The doubles go through
        // unfiltered, NaN and infinities included.
        setup.dischargeIndex = Fold(r.dischargeAt, OwnedCapacity);
        setup.riseSamples = Fold(r.riseSamples, OwnedCapacity);
        setup.noiseRms = r.noiseRms;
        setup.seed = r.seed;
        record = testing::MakeRecord(setup);
    }
    return record;
}

void ApplyEdit(std::vector<double>& record, const Edit& e) {
    const std::int64_t n = static_cast<std::int64_t>(record.size());
    if (n == 0) return;
    const std::int64_t first = ((std::int64_t{e.first} % n) + n) % n;
    // Modulo n + 1, so a length of n can still cover the whole record; widening before negation
    // keeps the lowest int32 valid. The stretch is cut at the end, not wrapped: with n 100, first
    // -10 and length -30 edit samples 90 to 99.
    const std::int64_t length = (e.length < 0 ? -std::int64_t{e.length} : std::int64_t{e.length}) % (n + 1);
    const std::int64_t end = std::min(first + length, n);
    for (std::int64_t i = first; i < end; ++i) {
        double& x = record[static_cast<std::size_t>(i)];
        switch (e.op) {
            case EditOp::Set: x = e.value; break;
            // With x as the first argument, a NaN sample survives either clip and a NaN bound
            // changes nothing.
            case EditOp::ClipAbove: x = std::min(x, e.value); break;
            case EditOp::ClipBelow: x = std::max(x, e.value); break;
            case EditOp::Scale: x = x * e.value; break;
            case EditOp::Add: x = x + e.value; break;
        }
    }
}

}  // namespace

FuzzCall DecodeFuzzCall(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    FuzzCall c;
    c.dischargeIndex = in.Take<std::int32_t>();
    c.auxInt2 = in.Take<std::int32_t>();
    c.auxInt3 = in.Take<std::int32_t>();
    c.auxInt4 = in.Take<std::int32_t>();
    c.rateCode = in.Take<std::int32_t>();
    c.auxReal1 = in.Take<double>();
    c.auxReal2 = in.Take<double>();
    c.auxReal3 = in.Take<double>();
    c.auxReal4 = in.Take<double>();
    c.voltageFactor1 = in.Take<double>();
    c.voltageFactor2 = in.Take<double>();
    c.voltageFactor3 = in.Take<double>();
    c.capacitanceCode = in.Take<std::int32_t>();
    c.sampleCount = in.Take<std::int32_t>();
    // Limits the buffers a call needs: OwnedCapacity + 5 becomes 4, while OwnedCapacity itself is
    // kept.
    if (c.sampleCount > OwnedCapacity) c.sampleCount = Fold(c.sampleCount, OwnedCapacity);
    c.pointerFlags = in.Take<std::uint8_t>();
    c.record = TakeRecipe(in);
    return c;
}

// The field types set the encoded widths: 86 bytes up to and including the record kind. Decoding
// gives the same call back only within its limits, so edits past MaxEdits or a count above
// OwnedCapacity do not survive.
std::vector<std::uint8_t> EncodeFuzzCall(const FuzzCall& c) {
    ByteWriter out;
    out.Put(c.dischargeIndex);
    out.Put(c.auxInt2);
    out.Put(c.auxInt3);
    out.Put(c.auxInt4);
    out.Put(c.rateCode);
    for (double v : {c.auxReal1, c.auxReal2, c.auxReal3, c.auxReal4, c.voltageFactor1, c.voltageFactor2,
                     c.voltageFactor3})
        out.Put(v);
    out.Put(c.capacitanceCode);
    out.Put(c.sampleCount);
    out.Put(c.pointerFlags);
    const RecordRecipe& r = c.record;
    out.Put(static_cast<std::uint8_t>(r.kind));
    switch (r.kind) {
        case RecordKind::Raw:
            for (double v : r.raw) out.Put(v);
            break;
        case RecordKind::Constant:
            out.Put(r.level);
            PutEdits(out, r.edits);
            break;
        case RecordKind::Discharge:
            for (double v : {r.L, r.R, r.V0, r.noiseRms}) out.Put(v);
            out.Put(r.dischargeAt);
            out.Put(r.riseSamples);
            out.Put(r.seed);
            PutEdits(out, r.edits);
            break;
    }
    return out.Take();
}

std::vector<double> BuildRecord(const FuzzCall& call) {
    std::vector<double> record = Synthesise(call, std::max(call.sampleCount, 0));
    // Order matters: a sample of 5 clipped above at 2 and then scaled by 3 ends as 6, the other
    // way round as 2.
    for (const Edit& e : call.record.edits) ApplyEdit(record, e);
    return record;
}

}  // namespace coilfit::robustness
