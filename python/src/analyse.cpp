/*
 * Turns sources into outcomes on worker threads. Each worker index has a workspace slot that its
 * records reuse, and each record writes only the outcome at its own index, so results keep the
 * input order without a lock. Exceptions end at the record that raised them and become its failure
 * code and message. The workers share one stop flag, read before a record begins.
 */
#include "python/src/analyse.h"

#include <atomic>
#include <memory>
#include <new>
#include <sstream>
#include <utility>

#include "toolkit/record_view.h"
#include "toolkit/report.h"

namespace coilfit::python {
namespace {

void Analyse(Outcome& outcome, Source& source, const toolkit::TestConditions& conditions, const std::string& column,
             AnalysisWorkspace& workspace, bool waveforms, const circuit::CircuitOptions& circuit,
             const toolkit::Setup& setup) {
    // An in-memory record is moved out, so a source can be analysed only once.
    toolkit::RecordFile record =
        source.fromFile ? toolkit::ReadRecordFile(source.path, column) : std::move(source.record);
    // Copied now because the record is moved away in the next statement; the warnings also survive
    // if the analysis then throws.
    outcome.warnings = record.warnings;
    toolkit::AnalysedRecord analysed =
        toolkit::AnalyseRecord(workspace, toolkit::PrepareCall(std::move(record), conditions), circuit, setup);
    outcome.exported = analysed.exported;
    outcome.relativeResidual = analysed.relativeResidual;
    outcome.verdictCode = toolkit::VerdictCode(analysed.verdict.kind);
    outcome.excludedSpans = analysed.physical.excludedSpans;
    if (waveforms) {
        // The waveforms must be taken before `analysed` is moved into the row below.
        toolkit::RecordView view = toolkit::ViewOf(outcome.path, workspace, analysed);
        outcome.waveform = toolkit::OverRecord(view, view.fitted);
        outcome.smoothed = toolkit::OverRecord(view, view.smooth11);
        outcome.physicalWaveform = std::move(view.circuit.waveform);
    }
    // A batch of one row lets the batch writers produce this record's CSV line and lot summary.
    std::vector<toolkit::BatchRow> rows(1);
    rows[0].path = outcome.path;
    toolkit::FillRow(rows[0], std::move(analysed), workspace);
    std::ostringstream json;
    toolkit::WriteJson(json, rows[0].analysis);
    outcome.json = json.str();
    outcome.csvRow = CsvRows(rows);
    outcome.lot = toolkit::SummariseLot(rows);
}

}  // namespace

std::string CsvRows(const std::vector<toolkit::BatchRow>& rows) {
    std::ostringstream out;
    toolkit::WriteBatchCsv(out, rows);
    std::string text = out.str();
    // For "a,b\n1,2\n" the newline is at 3, so the text from 4, "1,2\n", is returned. Without a
    // newline, npos + 1 wraps to 0 and the whole text comes back.
    return text.substr(text.find('\n') + 1);
}

std::vector<Outcome> AnalyseSources(std::vector<Source>& sources, const toolkit::TestConditions& conditions,
                                    const std::string& column, int jobs, bool waveforms,
                                    const Interrupted& interrupted, const circuit::CircuitOptions& circuit,
                                    const toolkit::Setup& setup) {
    std::vector<Outcome> outcomes(sources.size());
    // Zero or negative `jobs` still gives one slot; a slot stays empty until its worker first
    // needs it.
    std::vector<std::unique_ptr<AnalysisWorkspace>> workspaces(static_cast<std::size_t>(jobs > 0 ? jobs : 1));
    std::atomic<bool> stop{false};
    // The progress is reported on the calling thread: there it is asked
    // whether to stop.
    const toolkit::BatchProgress watch = [&](int, int) {
        // An empty `interrupted` is skipped, and once `stop` is set it is not asked again.
        if (!stop && interrupted && interrupted()) stop = true;
    };
    toolkit::ForEachParallel(sources.size(), jobs, [&](std::size_t k, int worker) {
        Outcome& outcome = outcomes[k];
        Source& source = sources[k];
        outcome.path = source.fromFile ? source.path : source.record.path;
        if (stop) {
            outcome.failure = Failure::Interrupted;
            return;
        }
        std::unique_ptr<AnalysisWorkspace>& workspace = workspaces[static_cast<std::size_t>(worker)];
        try {
            // Thrown here so that a refused source is reported through the same handler as
            // unreadable input.
            if (!source.inputError.empty()) throw toolkit::InputError(source.inputError);
            if (!workspace) workspace = std::make_unique<AnalysisWorkspace>();
            Analyse(outcome, source, conditions, column, *workspace, waveforms, circuit, setup);
        } catch (const toolkit::InputError& e) {
            outcome.failure = Failure::BadInput;
            outcome.inputError = e.what();
        } catch (const std::bad_alloc&) {
            // bad_alloc derives from std::exception, so its handler has to precede the general one
            // to keep its own failure code.
            outcome.failure = Failure::OutOfMemory;
            outcome.inputError = outcome.path + ": out of memory";
        } catch (const std::exception& e) {
            outcome.failure = Failure::BadInput;
            outcome.inputError = outcome.path + ": " + e.what();
        }
    }, watch);
    return outcomes;
}

}  // namespace coilfit::python
