// The coilfit toolkit: reading a record file exported by the instrument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "toolkit/conditions.h"

namespace coilfit::toolkit {

// Most samples one analysis can take; a longer record is refused whole.
inline constexpr int MaxRecordSamples = 8192;

// One record as read from its file. A text or CSV record holds samples only;
// a JSON record also carries the test conditions and the aux arguments of
// the exported call.
struct RecordFile {
    std::string path;
    std::vector<double> samples;  // volts
    TestConditions conditions;
    int auxInt2 = 0;
    int auxInt3 = 0;
    int auxInt4 = 0;
    double auxReal1 = 0.0;
    double auxReal2 = 0.0;
    double auxReal3 = 0.0;
    double auxReal4 = 0.0;
};

// Throws InputError when the record holds more than MaxRecordSamples samples.
void CheckSampleCount(const RecordFile& record);

// Plain text or CSV: one sample per line, or the column `column` (1-based
// number or header name; empty for a file of one column). Comments run from
// '#' to the end of the line; lines before the first sample that do not start
// with a number are headers. Fields are separated by ',', ';', tabs or spaces.
RecordFile ParseTextRecord(std::string_view text, const std::string& path, const std::string& column);

// JSON: an object whose keys are the names of the leading arguments of the
// exported call (dischargeIndex, auxInt2..4, rateCode, auxReal1..4,
// voltageFactor1..3, capacitanceCode, samples, sampleCount); other keys are
// ignored. sampleCount, when present, selects the leading samples.
RecordFile ParseJsonRecord(std::string_view text, const std::string& path);

// Reads `path` and parses it by its content: JSON when its first character
// other than white space is '{', text otherwise. Throws InputError for a
// missing, unreadable or empty file, a value that is not a number, or more
// than MaxRecordSamples samples.
RecordFile ReadRecordFile(const std::string& path, const std::string& column);

}  // namespace coilfit::toolkit
