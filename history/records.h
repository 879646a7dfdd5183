// The results database's rows: a run header stored once, one result per
// record analysed, written in bounded transactions with the run marked
// complete only by the last; and the rows read back for the history.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/store.h"
#include "toolkit/analysis.h"
#include "toolkit/batch.h"

namespace coilfit::history {

// Results written per transaction; a run is complete once all are in.
inline constexpr std::size_t ResultsPerTransaction = 1000;
// Results per statement sent to a server: 44 parameters each, well inside
// PostgreSQL's 65535 a statement.
inline constexpr std::size_t RowsPerServerStatement = 100;

struct RunHeader {
    std::string toolVersion;
    std::string commandLine;  // with any database password left out
    std::string product, lot, station, operatorName;
    std::string conditions;  // the test conditions of the command line
    std::string setupDigest, setupValues;  // empty: no set-up file
    std::string limitsVersion;  // of the frozen limits judged by, if any
};

// What a record adds to its row: the SHA-256 of its samples, its test time
// (the file's modification time) and, when kept, its call with the samples
// compressed, for analysing it again.
struct RecordCapture {
    std::string digest;
    std::string testTime;
    Blob samples;           // zlib; empty unless kept
    std::string arguments;  // the call's other arguments as JSON; empty unless kept
};

RecordCapture CaptureRecord(const std::string& path, const toolkit::AnalysisCall& call, bool keepSamples);

// Lower-case hex SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);

// The time now and a file's modification time, as UTC ISO 8601 with
// microseconds: 2027-01-01T02:35:13.123456Z, which sorts as it reads.
std::string NowText();
std::string FileTimeText(const std::string& path);

// A --since or --until bound: YYYY-MM-DD, optionally followed by THH:MM or
// THH:MM:SS and a Z; throws toolkit::InputError naming `option` otherwise.
std::string ParseTimeBound(const std::string& text, const char* option);

// One run being written. The constructor brings the schema up to date and
// stores the header as an incomplete run; Complete writes every result and,
// in the transaction of the last, marks the run complete. A run that is
// killed or fails stays incomplete.
class RunRecorder {
public:
    RunRecorder(std::unique_ptr<Connection> connection, const RunHeader& header);
    std::int64_t runId() const { return runId_; }
    // `captures` holds one capture per row (an empty one for an unreadable
    // file); `limitsVersion` names the limits each row was judged by.
    void Complete(const std::vector<toolkit::BatchRow>& rows, const std::vector<RecordCapture>& captures);

private:
    std::unique_ptr<Connection> connection_;
    RunHeader header_;
    std::int64_t runId_ = 0;
};

// Opens `location` for reading or writing results, with the schema brought
// up to date; throws toolkit::InputError for an unreachable server, a file
// that is no database, or a newer schema. A file is created only when `create`.
std::unique_ptr<Connection> OpenResults(const std::string& location, bool create);

struct StoredRun {
    std::int64_t id = 0;
    std::string started, finished;
    bool complete = false;
    std::int64_t records = 0;
    std::string toolVersion, commandLine, product, lot, station, operatorName, conditions;
    std::string setupDigest, limitsVersion;
};

struct StoredResult {
    std::int64_t id = 0, run = 0;
    std::string file, digest, time, product, lot, station;
    std::string inputError;
    std::string verdict, exportedVerdict;
    double L = 0.0, R = 0.0, Cx = 0.0, V0 = 0.0, sigmaL = 0.0, sigmaR = 0.0, fitQuality = 0.0;
    double exportedL = 0.0, exportedR = 0.0;
    // Against the master, percent; not a number without one.
    double earPercent = 0.0, periodOffsetPercent = 0.0, deltaLPercent = 0.0, deltaRPercent = 0.0;
    std::string limits, failedLimits, outlying, limitsVersion;
    std::optional<bool> lotOutlier;
    std::optional<std::int64_t> retestOf;
    Blob samples;
    std::string arguments;
    // The set-up its circuit fit used; none for a record not analysed, or
    // one stored before the database recorded set-ups.
    std::optional<toolkit::Setup> setup;
    bool GoodFit() const { return verdict == "good-fit"; }
};

struct HistoryFilter {
    std::string product, lot, station;
    std::string since, until;  // ParseTimeBound's; empty: open
};

struct HistorySelection {
    std::vector<StoredRun> runs;        // those the results belong to
    std::vector<StoredResult> results;  // in test order
};

// The results of complete runs that `filter` selects, in test order (test
// time, then as stored), with their runs; the samples only when asked.
HistorySelection SelectHistory(Connection& connection, const HistoryFilter& filter, bool withSamples = false);

// The analysis call of a result stored with its samples; nullopt without them.
std::optional<toolkit::AnalysisCall> StoredCall(const StoredResult& result);

}  // namespace coilfit::history
