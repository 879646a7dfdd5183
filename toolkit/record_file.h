// The coilfit toolkit: reading a record file exported by the instrument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/constants.h"
#include "toolkit/conditions.h"

namespace coilfit::toolkit {

// Most samples one analysis can take; a longer record is refused whole.

// Largest record file read: far above 8192 samples in any layout (an
// oscilloscope table of several channels takes about 1 MB), checked before
// reading, so a device or a runaway file cannot fill the memory.
inline constexpr long long MaxRecordFileBytes = 4LL << 20;

// Largest limits or set-up file read: a few dozen lines of settings.
inline constexpr long long MaxSettingsFileBytes = 1LL << 20;

// The one reader of every file the tool reads (records, masters, limits,
// set-up files): `path` must be a regular file of at most `maxBytes`,
// opened without waiting (a pipe with no writer cannot hang it). `kind`
// names the file in messages ("a limits file"). Throws InputError for a
// missing, unreadable or special file, or one too large.
// The path "-" reads standard input to its end, bounded alike; a terminal
// there is refused rather than waited on.
std::string ReadInputFile(const std::string& path, long long maxBytes, std::string_view kind);

// The path that names standard input, and how messages name it.
inline constexpr std::string_view StandardInputPath = "-";
inline constexpr std::string_view StandardInputName = "standard input";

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
    // What a person should know although the record was read, e.g. that its
    // last line has no line end, as when the file was still being written.
    std::vector<std::string> warnings;
    // Why a condition the file seemed to give was not taken ("the time
    // column gives 125 MHz, ..."), for the message about missing conditions.
    std::vector<std::string> conditionNotes;
};

// Throws InputError when the record holds no samples or more than
// MaxRecordSamples samples; the second form for `count` samples of the
// record named `path`, before they are copied.
void CheckSampleCount(const RecordFile& record);
void CheckSampleCount(const std::string& path, std::size_t count);

// Plain text or CSV: one sample per line, or a table of columns. Comments
// run from '#' to the end of the line; before the first sample, a comment
// "conditions: --rate 200M ..." gives test conditions and "N samples"
// announces the count. The table starts at the first row whose first field
// that is not empty starts with a number; lines above it are headers or
// preamble rows ("Sample Interval,5e-09", "Trigger Point,500"). Fields empty
// before the numbers hold a preamble beside the table, whose key/value pairs
// are read as preamble rows. The fields are separated as the first data row
// is: by ';', a tab, ',' or runs of spaces, in that order of precedence;
// where ',' does not separate fields it is read as a decimal comma. The
// samples are the column `column` (1-based over the whole row, or a header
// name), or the one column that is not a time or index axis, by its header's
// name or, where names leave several, by values that rise in even steps. A
// time column (in the unit its header gives), a sample interval or a
// start/increment header gives the rate, and the trigger point or time zero
// the discharge index. Every row of the table has the same number of fields.
RecordFile ParseTextRecord(std::string_view text, const std::string& path, const std::string& column);

// JSON: an object whose keys are the names of the leading arguments of the
// exported call (dischargeIndex, auxInt2..4, rateCode, auxReal1..4,
// voltageFactor1..3, capacitanceCode, samples, sampleCount); other keys are
// ignored, a key given twice is refused. sampleCount, when present, selects
// the leading samples.
RecordFile ParseJsonRecord(std::string_view text, const std::string& path);

// Reads `path`, a regular file of at most MaxRecordFileBytes, and parses it
// by its content: JSON when its first character other than white space is
// '{', text otherwise; a UTF-8 byte-order mark is skipped, UTF-16 refused.
// `column` applies to text records only. Throws InputError for a missing,
// unreadable, special or empty file, a value that is not a number, or more
// than MaxRecordSamples samples.
RecordFile ReadRecordFile(const std::string& path, const std::string& column);

}  // namespace coilfit::toolkit
