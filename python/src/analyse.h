// Internal to the Python package: analyses of records given as files or as
// samples, on worker threads, without the interpreter.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "toolkit/batch.h"
#include "toolkit/conditions.h"
#include "toolkit/record_file.h"

namespace coilfit::python {

// One record to analyse: a file read by the worker, or a record in memory.
struct Source {
    bool fromFile = false;
    std::string path;            // the file, when fromFile
    toolkit::RecordFile record;  // otherwise
    std::string inputError;      // refused before the analysis (its samples); nothing is analysed
};

enum class Failure { None, BadInput, OutOfMemory, Interrupted };

// What one analysis gives the package: the exported result and verdict, the
// JSON text that `coilfit analyse --json` writes, the record's row of the
// batch's CSV, and the waveforms.
struct Outcome {
    std::string path;
    Failure failure = Failure::None;
    std::string inputError;  // the message, when it failed
    std::vector<std::string> warnings;  // the reader's, for people
    toolkit::ExportedResult exported;  // without the waveform, which is `waveform`
    double relativeResidual = 0.0;
    std::string verdictCode;
    std::string json;
    std::string csvRow;                    // line end included
    toolkit::LotSummary lot;               // where the batch's lot summary counts this record
    std::vector<double> waveform;          // fitted model, one value per sample
    std::vector<double> smoothed;          // the 11-point average the model is fitted to
    std::vector<double> physicalWaveform;  // the circuit fit's record (empty without a fit)
    std::vector<circuit::ExcludedSpan> excludedSpans;  // what the circuit fit left out, with the reason
};

// The CSV text of `rows` without its header line.
std::string CsvRows(const std::vector<toolkit::BatchRow>& rows);

// Whether the caller has been interrupted; asked on the calling thread,
// between records, at least every tenth of a second.
using Interrupted = std::function<bool()>;

// Analyses every source on `jobs` threads (each with its own workspace);
// outcomes come back in the order of `sources`, with their waveforms when
// `waveforms` is set. Never throws for one record: its failure is kept in
// its outcome. Once `interrupted` says so, the records not yet begun are
// left (Failure::Interrupted) and the call returns as the workers finish
// the records in hand.
// Every circuit fit takes `circuit` and `setup`.
std::vector<Outcome> AnalyseSources(std::vector<Source>& sources, const toolkit::TestConditions& conditions,
                                    const std::string& column, int jobs, bool waveforms,
                                    const Interrupted& interrupted = {}, const circuit::CircuitOptions& circuit = {},
                                    const toolkit::Setup& setup = {});

}  // namespace coilfit::python
