// coilfit._core: the native part of the Python package. The exported call,
// the tool's record reader, one analysis with its verdict and JSON, the
// simulator and threaded analyses of many records, over the toolkit that the
// coilfit tool uses; the interpreter is released while anything is computed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coilfit_version.h"
#include "history/history.h"
#include "python/src/analyse.h"
#include "python/src/arguments.h"
#include "series/pair_analysis.h"
#include "series/pair_report.h"
#include "series/series_analysis.h"
#include "series/series_report.h"
#include "toolkit/atomic_file.h"
#include "toolkit/batch.h"
#include "toolkit/calibration.h"
#include "toolkit/conditions.h"
#include "toolkit/job_count.h"
#include "toolkit/lot_workflow.h"
#include "toolkit/record_file.h"
#include "toolkit/simulate.h"
#include "workspace/analysis_workspace.h"

namespace coilfit::python {
namespace {

using toolkit::InputError;
using toolkit::RecordFile;
using toolkit::TestConditions;

// The Python class of InputError: made once, when the module is first
// imported, and kept for the life of the process.
py::handle InputErrorType() {
    // The reference is kept and not released, so the class object stays valid and is the same one
    // for each raise and for a caller's `except coilfit.InputError`. With ValueError as its base,
    // it is also caught by code that knows nothing of coilfit.
    static PyObject* const type = PyErr_NewExceptionWithDoc(
        "coilfit.InputError",
        "Bad input: a record, a file or an argument. The message is the tool's; `path` names the record "
        "(None when the error is not about one). Nothing was analysed.",
        PyExc_ValueError, nullptr);
    if (type == nullptr) throw py::error_already_set();
    return type;
}

// The Python class of OutputError, made and kept likewise.
py::handle OutputErrorType() {
    // OSError is the base, so code that already handles failed writes catches this too. The
    // translator registered in the module's initialisation raises it for a toolkit::OutputError.
    static PyObject* const type = PyErr_NewExceptionWithDoc(
        "coilfit.OutputError",
        "A file could not be written; the message is the tool's and names the file and the reason. "
        "Whatever the file held before is still there.",
        PyExc_OSError, nullptr);
    if (type == nullptr) throw py::error_already_set();
    return type;
}

py::object NewInputError(const std::string& message, const std::optional<std::string>& path) {
    // Calls the class as Python code would, then sets `path` on the instance, over the class's
    // default of None. The object is not raised here: AnalyseMany puts such objects in its result
    // list.
    py::object error = py::reinterpret_borrow<py::object>(InputErrorType())(message);
    error.attr("path") = path ? py::cast(*path) : py::none();
    return error;
}

void SetInputError(const std::string& message, const std::optional<std::string>& path) {
    const py::object error = NewInputError(message, path);
    // Only sets the Python error and returns, which is what an exception translator has to do.
    // RaiseInputError adds the C++ throw for ordinary code.
    PyErr_SetObject(InputErrorType().ptr(), error.ptr());
}

[[noreturn]] void RaiseInputError(const std::string& message, const std::optional<std::string>& path) {
    // The error must be set first, because error_already_set takes over whatever Python error is
    // pending when it is constructed. Both steps need the interpreter lock, so code that released
    // it has to leave that scope before it calls this.
    SetInputError(message, path);
    throw py::error_already_set();
}

std::string Repr(py::handle object) { return py::repr(object).cast<std::string>(); }

// ---- results ---------------------------------------------------------------

// A read-only array over a vector that `owner` keeps alive.
py::array View(const std::vector<double>& values, py::handle owner) {
    // Given an owner, the array points at the vector's memory instead of copying it, and holds a
    // reference to the owner for as long as it lives. The vector must not be resized or replaced
    // in that time.
    py::array array(py::dtype::of<double>(), {static_cast<py::ssize_t>(values.size())}, {}, values.data(), owner);
    // The array starts out writeable, so the flag is cleared by hand. Otherwise Python code could
    // change samples or results that the C++ object still holds.
    py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return array;
}

py::array NewArray(std::vector<double> values) {
    // Copies, unlike View, because the vector is local to the call and no Python object would keep
    // its memory alive.
    py::array_t<double> array(static_cast<py::ssize_t>(values.size()));
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(double));
    return array;
}

py::tuple LotCounts(const toolkit::LotSummary& lot) {
    // This order is part of the pickled state, and LotFromCounts reads it by position.
    // usableOutsideRange stands last so that tuples of six counts can still be read; a further
    // count would have to go after it.
    return py::make_tuple(lot.records, lot.goodFits, lot.poorFits, lot.withoutResult, lot.unreadable,
                          lot.goodCircuitFits, lot.usableOutsideRange);
}

toolkit::LotSummary LotFromCounts(const py::tuple& counts) {
    toolkit::LotSummary lot;
    lot.records = counts[0].cast<int>();
    lot.goodFits = counts[1].cast<int>();
    lot.poorFits = counts[2].cast<int>();
    lot.withoutResult = counts[3].cast<int>();
    lot.unreadable = counts[4].cast<int>();
    lot.goodCircuitFits = counts[5].cast<int>();
    // Pickled before usable results outside the range were counted apart: none.
    if (counts.size() > 6) lot.usableOutsideRange = counts[6].cast<int>();
    return lot;
}

// The circuit fit's excluded spans as (first, last, reason) tuples, reason
// a stable code ("saturated", "not-usable").
py::list SpansState(const std::vector<circuit::ExcludedSpan>& spans) {
    py::list list;
    for (const circuit::ExcludedSpan& e : spans) {
        // The reason is stored as its text code and not as the enumeration's number, so pickled
        // states do not depend on the order of the enumerators.
        list.append(py::make_tuple(e.first, e.last, circuit::ExclusionReasonCode(e.reason)));
    }
    return list;
}

std::vector<circuit::ExcludedSpan> SpansFromState(const py::list& list) {
    std::vector<circuit::ExcludedSpan> spans;
    for (const py::handle item : list) {
        const py::tuple t = item.cast<py::tuple>();
        const std::string reason = t[2].cast<std::string>();
        // The fallback: the loop below compares with the codes of Saturated and Requested only,
        // and any other text stays NotUsable. A new reason has to be added to the loop, or it
        // would come back from a pickle as NotUsable.
        circuit::ExclusionReason code = circuit::ExclusionReason::NotUsable;
        using circuit::ExclusionReason;
        for (const ExclusionReason r : {ExclusionReason::Saturated, ExclusionReason::Requested}) {
            if (reason == circuit::ExclusionReasonCode(r)) code = r;
        }
        spans.push_back({t[0].cast<int>(), t[1].cast<int>(), code});
    }
    return spans;
}

py::tuple OutcomeState(const Outcome& o) {
    const toolkit::ExportedResult& e = o.exported;
    // The JSON and CSV text travel as bytes, so pickling them does not involve decoding them as
    // text. OutcomeFromState reads the tuple by position, so the two functions have to change
    // together.
    return py::make_tuple(o.path, py::bytes(o.json), py::bytes(o.csvRow), e.L, e.R, e.V0, e.Cx, e.error,
                          e.iterations, o.relativeResidual, o.verdictCode, o.waveform, o.smoothed,
                          o.physicalWaveform, LotCounts(o.lot), SpansState(o.excludedSpans));
}

Outcome OutcomeFromState(const py::tuple& state) {
    // OutcomeState writes sixteen items. The size is the only check on the layout as a whole: L,
    // R, V0 and Cx are neighbouring doubles, so swapping two of them in just one of the functions
    // would load without an error and give wrong results.
    if (state.size() != 16) throw py::value_error("not the state of an analysis");
    Outcome o;
    toolkit::ExportedResult& e = o.exported;
    o.path = state[0].cast<std::string>();
    o.json = state[1].cast<std::string>();
    o.csvRow = state[2].cast<std::string>();
    e.L = state[3].cast<double>();
    e.R = state[4].cast<double>();
    e.V0 = state[5].cast<double>();
    e.Cx = state[6].cast<double>();
    e.error = state[7].cast<double>();
    e.iterations = state[8].cast<int>();
    o.relativeResidual = state[9].cast<double>();
    o.verdictCode = state[10].cast<std::string>();
    o.waveform = state[11].cast<std::vector<double>>();
    o.smoothed = state[12].cast<std::vector<double>>();
    o.physicalWaveform = state[13].cast<std::vector<double>>();
    o.lot = LotFromCounts(state[14].cast<py::tuple>());
    o.excludedSpans = SpansFromState(state[15].cast<py::list>());
    return o;
}

// ---- functions -------------------------------------------------------------

std::string CsvHeader() {
    std::ostringstream out;
    // Writes a table without rows, so the column names come from the same writer as the batch's
    // own table and cannot drift from it.
    toolkit::WriteBatchCsv(out, {});
    return out.str();
}

py::tuple CallCalcLR(py::handle dischargeIndex, py::handle auxInt2, py::handle auxInt3, py::handle auxInt4,
                     py::handle rateCode, py::handle auxReal1, py::handle auxReal2, py::handle auxReal3,
                     py::handle auxReal4, py::handle voltageFactor1, py::handle voltageFactor2,
                     py::handle voltageFactor3, py::handle capacitanceCode, py::handle samplesObject,
                     py::handle sampleCountArgument) {
    // Two stages with different errors: IndexArgument refuses the wrong kind with TypeError, then
    // Int32 refuses a value beyond 32 bits with ValueError. For example 1.0 fails in the first and
    // 2**40 in the second.
    const auto integer = [](py::handle value, const char* name) { return Int32(IndexArgument(value, name), name); };
    toolkit::AnalysisCall call;
    call.dischargeIndex = integer(dischargeIndex, "dischargeIndex");
    call.auxInt2 = integer(auxInt2, "auxInt2");
    call.auxInt3 = integer(auxInt3, "auxInt3");
    call.auxInt4 = integer(auxInt4, "auxInt4");
    call.rateCode = integer(rateCode, "rateCode");
    call.auxReal1 = RealArgument(auxReal1, "auxReal1");
    call.auxReal2 = RealArgument(auxReal2, "auxReal2");
    call.auxReal3 = RealArgument(auxReal3, "auxReal3");
    call.auxReal4 = RealArgument(auxReal4, "auxReal4");
    call.voltageFactor1 = RealArgument(voltageFactor1, "voltageFactor1");
    call.voltageFactor2 = RealArgument(voltageFactor2, "voltageFactor2");
    call.voltageFactor3 = RealArgument(voltageFactor3, "voltageFactor3");
    call.capacitanceCode = integer(capacitanceCode, "capacitanceCode");
    // The length and the count are checked before anything is copied: the
    // call reads sampleCount samples, never more than there are nor more
    // than its buffers hold.
    const long long available = static_cast<long long>(SampleLength(samplesObject, "samples"));
    // None means all the samples given. An explicit count may be smaller, and then only the
    // leading samples are analysed.
    const int sampleCount =
        sampleCountArgument.is_none() ? Int32(available, "sampleCount") : integer(sampleCountArgument, "sampleCount");
    if (sampleCount > available) {
        throw py::value_error("sampleCount " + std::to_string(sampleCount) + " exceeds the " +
                              std::to_string(available) + " samples given");
    }
    if (sampleCount > MaxSamples) {
        throw py::value_error("sampleCount " + std::to_string(sampleCount) + ": the call takes at most " +
                              std::to_string(MaxSamples) + " samples");
    }
    // Copies just the samples that the call is to read. A negative count would turn into a huge
    // size_t, so the copy is limited to 0 there, while the count itself is passed on unchanged in
    // the next line.
    call.samples = SamplesFrom(samplesObject, "samples", static_cast<std::size_t>(std::max(sampleCount, 0)));
    call.sampleCount = sampleCount;
    toolkit::ExportedResult r;
    {
        // `call` holds only C++ copies by now, so no Python object is touched while other Python
        // threads run. The inner braces take the lock back before the tuple is built.
        const py::gil_scoped_release release;
        r = toolkit::CallExported(call);
    }
    // The order is V0, L, R, which differs from the L, R, V0 of OutcomeState. Callers unpack by
    // position, so it has to stay.
    return py::make_tuple(r.V0, r.L, r.R, r.Cx, r.error, r.iterations, NewArray(std::move(r.waveform)));
}

int Jobs(py::handle jobs) {
    // None leaves the number of threads to the toolkit.
    if (jobs.is_none()) return toolkit::DefaultJobCount();
    const long long count = IndexArgument(jobs, "jobs");
    // The limit is tested on the long long, so the cast to int below cannot lose anything.
    if (count < 1 || count > 4096) throw py::value_error("jobs " + std::to_string(count) + ": give 1 to 4096 threads");
    return static_cast<int>(count);
}

// Analyses with the interpreter released; failures stay in their outcomes.
std::vector<Outcome> Run(std::vector<Source>& sources, const ConditionArguments& arguments, const std::string& column,
                         int jobs, bool waveforms, const SetupArgument& setupArgument = {},
                         py::handle modelUncertainty = py::none()) {
    // All arguments are parsed first, while the interpreter lock is held, because they are Python
    // objects. The analysis then works on plain C++ values.
    TestConditions conditions;
    toolkit::Setup setup;
    coilfit::circuit::CircuitOptions circuit;
    try {
        conditions = ParseConditions(arguments);
        setup = SetupOf(setupArgument);
        circuit.modelUncertainty = ModelUncertaintyFrom(modelUncertainty);
    } catch (const InputError& e) {
        // Such an error is about an argument and not about a record, so its path is None.
        // TypeError and ValueError from the parsing functions are not caught here and pass through
        // as they are.
        RaiseInputError(e.what(), std::nullopt);
    }
    // Ctrl-C is seen between records: the interpreter runs its signal
    // handlers, and a KeyboardInterrupt stops the workers and is raised.
    bool interrupted = false;
    std::vector<Outcome> outcomes;
    {
        // Released for the whole batch, so that other Python threads can run. The braces end the
        // release before the test of `interrupted`, which has to raise with the lock held.
        const py::gil_scoped_release release;
        outcomes = AnalyseSources(
            sources, conditions, column, jobs, waveforms,
            [&interrupted] {
                // Once a signal has been seen the answer stays true without asking Python again,
                // because a second PyErr_CheckSignals would run while the first exception is still
                // pending.
                if (interrupted) return true;
                const py::gil_scoped_acquire acquire;
                interrupted = PyErr_CheckSignals() != 0;  // the exception stays set on this thread
                return interrupted;
            },
            circuit, setup);
    }
    // Picks up the exception that the callback left pending. Python keeps it per thread, so this
    // relies on the callback running on the thread that called Run.
    if (interrupted) throw py::error_already_set();
    return outcomes;
}

Outcome AnalyseOne(py::handle source, const ConditionArguments& arguments, const std::string& column,
                   const std::string& name, const SetupArgument& setup, py::handle modelUncertainty) {
    std::vector<Source> sources;
    // `name` is used only when the source is raw samples; a Record or a path brings its own.
    sources.push_back(SourceFrom(source, name));
    // Run returns a temporary vector, and front() refers into it. The element is moved out before
    // the end of this statement destroys the vector, so the result must not be bound as a
    // reference. One job is enough for one source, and waveforms are asked for in every case.
    Outcome outcome = std::move(Run(sources, arguments, column, 1, true, setup, modelUncertainty).front());
    // Run reports failures inside the outcome. Here they become exceptions, bad_alloc reaching
    // Python as MemoryError, whereas AnalyseMany turns the same failures into list items.
    if (outcome.failure == Failure::OutOfMemory) throw std::bad_alloc();
    if (outcome.failure == Failure::BadInput) RaiseInputError(outcome.inputError, outcome.path);
    return outcome;
}

// The set-up from a reference coil: the set-up file's object as JSON text,
// the file written to `out` unless that is empty.
std::string Calibrate(const std::string& reference, const circuit::KnownCoil& known, const std::string& out,
                      const ConditionArguments& arguments, const std::string& column) {
    toolkit::CalibrationRequest request;
    request.reference = reference;
    request.column = column;
    request.known = known;
    std::ostringstream json;
    try {
        request.conditions = ParseConditions(arguments);
        // The conditions are parsed before the release because they are Python objects. The
        // release lives inside the try block, so when something throws, the lock is taken back
        // before the handler runs and may create a Python exception.
        const py::gil_scoped_release release;
        // Checked ahead of the calibration, so that an unsuitable output path is reported before
        // the work is done and not after it.
        if (!out.empty()) toolkit::CheckOutputPath(out);
        const toolkit::CalibrationOutcome outcome = toolkit::CalibrateReference(request);
        // The file is written before the JSON text is made, so a failed write raises and no result
        // is returned. An OutputError is not caught here and reaches Python through the module's
        // translator.
        if (!out.empty()) toolkit::WriteSetupFile(out, outcome.calibration);
        toolkit::WriteJson(json, toolkit::SetupCalibrationJson(outcome.calibration));
    } catch (const InputError& e) {
        // The reference is named as the path for each InputError of this block, also for one
        // raised by a condition.
        RaiseInputError(e.what(), reference);
    }
    return json.str();
}

// Outcomes in order; a failed record is the exception that analyse() would raise.
py::list AnalyseMany(py::iterable items, const ConditionArguments& arguments, const std::string& column,
                     py::handle jobs, bool waveforms, const SetupArgument& setup, py::handle modelUncertainty) {
    std::vector<Source> sources;
    for (const py::handle item : items) {
        // The number is the position among all items and not among the arrays alone: in [path,
        // array] the array is named "<array 1>". A path is only noted here, while samples are
        // copied at this point.
        sources.push_back(SourceFrom(item, "<array " + std::to_string(sources.size()) + ">"));
    }
    // Read after the items, so a source of the wrong kind is reported before a bad `jobs`.
    const int workers = Jobs(jobs);
    std::vector<Outcome> outcomes = Run(sources, arguments, column, workers, waveforms, setup, modelUncertainty);
    py::list results;
    for (Outcome& outcome : outcomes) {
        // Each outcome gives exactly one list item, so a caller can match results to sources by
        // position.
        if (outcome.failure == Failure::None) {
            results.append(py::cast(std::move(outcome)));
        } else if (outcome.failure == Failure::OutOfMemory) {
            // Builds a MemoryError instance without raising it, so one record that ran out of
            // memory does not discard the results of the others.
            results.append(py::reinterpret_borrow<py::object>(PyExc_MemoryError)(outcome.inputError));
        } else {
            results.append(NewInputError(outcome.inputError, outcome.path));
        }
    }
    return results;
}

// A series of records of one coil: the JSON text of `coilfit series --json`.
// Records are read and refused as the tool refuses them, before anything is analysed.
std::string AnalyseSeriesOf(py::iterable items, const ConditionArguments& arguments, const std::string& column,
                            double minimumFrequencyShift, py::handle jobs, const SetupArgument& setup) {
    // The negated comparison also refuses NaN, which `minimumFrequencyShift < 0.0` would let
    // through.
    if (!(minimumFrequencyShift >= 0.0)) throw py::value_error("min_frequency_shift: give a non-negative percent");
    std::vector<Source> sources;
    for (const py::handle item : items) {
        sources.push_back(SourceFrom(item, "<array " + std::to_string(sources.size()) + ">"));
    }
    TestConditions conditions;
    series::SeriesOptions options;
    try {
        conditions = ParseConditions(arguments);
        // SetupOf and ParseConditions share one handler because both speak about arguments and not
        // about a record.
        options.pulse.setup = SetupOf(setup);
    } catch (const InputError& e) {
        RaiseInputError(e.what(), std::nullopt);
    }
    options.breakdown.minimumFrequencyShiftPercent = minimumFrequencyShift;
    options.jobs = Jobs(jobs);
    // Failures are noted in plain C++ variables while the lock is released, since a Python
    // exception can only be made once it is held again. `failed` names the record at fault; an
    // empty `json` means that there is no result.
    std::optional<std::string> failed;
    std::string message, json;
    {
        const py::gil_scoped_release release;
        series::SeriesProblem problem;
        for (Source& source : sources) {
            // The name used in the result and in errors: the path for a source still to be read,
            // otherwise the name carried by the record, such as "<array 0>".
            const std::string name = source.fromFile ? source.path : source.record.path;
            try {
                // A problem that SourceFrom found earlier is thrown only now, so it is handled
                // like a failed read and the first bad record in the given order is the one
                // reported.
                if (!source.inputError.empty()) throw InputError(source.inputError);
                toolkit::RecordFile record =
                    source.fromFile ? toolkit::ReadRecordFile(source.path, column) : std::move(source.record);
                // The record is moved, not copied. That is harmless to the caller, because
                // `sources` holds copies of its own.
                problem.pulses.push_back({name, toolkit::PrepareCall(std::move(record), conditions)});
            } catch (const InputError& e) {
                failed = name;
                message = e.what();
                // The first bad record ends the loop: the files after it are not read, and no
                // series is analysed without it.
                break;
            }
        }
        if (!failed) {
            const series::SeriesResult result = series::AnalyseSeries(std::move(problem), options);
            // The records were readable but the series gave no result. `json` stays empty and the
            // message is raised below.
            if (!result.Analysed()) {
                message = result.message;
            } else {
                std::ostringstream out;
                toolkit::WriteJson(out, series::SeriesJson(result));
                json = out.str();
            }
        }
    }
    if (failed) RaiseInputError(message, failed);
    // No single record is to blame in this case, so the exception's path is None.
    if (json.empty()) RaiseInputError(message, std::nullopt);
    return json;
}

// Two records of one coil: the JSON text of `coilfit pair --json`. The
// records are read and refused as the tool refuses them.
std::string AnalysePairOf(py::handle first, py::handle second, const ConditionArguments& arguments,
                          const std::string& column, const SetupArgument& setup) {
    // The initialisers of a braced list run from left to right, so a wrong kind of object is
    // reported for `first` before `second` is looked at.
    std::array<Source, 2> sources{SourceFrom(first, "<array 0>"), SourceFrom(second, "<array 1>")};
    TestConditions conditions;
    series::PairOptions options;
    try {
        conditions = ParseConditions(arguments);
        options.setup = SetupOf(setup);
    } catch (const InputError& e) {
        RaiseInputError(e.what(), std::nullopt);
    }
    std::optional<std::string> failed;
    std::string message, json;
    {
        const py::gil_scoped_release release;
        std::array<series::PairInput, 2> inputs;
        // The loop stops at the first failure, so the second record is not read when the first is
        // bad, and `message` belongs to the record in `failed`.
        for (std::size_t k = 0; k < 2 && !failed; ++k) {
            Source& source = sources[k];
            const std::string name = source.fromFile ? source.path : source.record.path;
            try {
                if (!source.inputError.empty()) throw InputError(source.inputError);
                toolkit::RecordFile record =
                    source.fromFile ? toolkit::ReadRecordFile(source.path, column) : std::move(source.record);
                // Prepared with the same conditions for both records; the name goes along for the
                // report.
                inputs[k] = {name, toolkit::PrepareCall(std::move(record), conditions)};
            } catch (const InputError& e) {
                failed = name;
                message = e.what();
            }
        }
        if (!failed) {
            const series::PairResult result = series::AnalysePair(std::move(inputs), options);
            // As in AnalyseSeriesOf, an analysis without a result leaves `json` empty and is
            // raised without a path once the lock is held again.
            if (!result.Analysed()) {
                message = result.message;
            } else {
                std::ostringstream out;
                toolkit::WriteJson(out, series::PairJson(result));
                json = out.str();
            }
        }
    }
    if (failed) RaiseInputError(message, failed);
    if (json.empty()) RaiseInputError(message, std::nullopt);
    return json;
}

// A failure of analyse_many: an exception with the record's path.
bool IsFailure(py::handle item) {
    // Only an exception that names a record counts. An InputError about an argument has a path of
    // None and is refused by the callers, because it stands for no record of the lot.
    return PyExceptionInstance_Check(item.ptr()) && py::hasattr(item, "path") && !item.attr("path").is_none();
}

// The counts of the batch's lot summary over analyses and failures.
py::dict LotCountsOf(py::iterable items) {
    toolkit::LotSummary lot;
    for (const py::handle item : items) {
        if (py::isinstance<Outcome>(item)) {
            // Each analysis carries the lot counts of its own record, so the summary is a plain
            // sum and the records need not be judged again.
            const toolkit::LotSummary& one = item.cast<const Outcome&>().lot;
            lot.records += one.records;
            lot.goodFits += one.goodFits;
            lot.usableOutsideRange += one.usableOutsideRange;
            lot.poorFits += one.poorFits;
            lot.withoutResult += one.withoutResult;
            lot.unreadable += one.unreadable;
            lot.goodCircuitFits += one.goodCircuitFits;
        } else if (IsFailure(item)) {
            // A failure holds no counts, so it is entered by hand as one unreadable record. Two
            // analyses and one failure therefore add 1 to `unreadable` beyond what the analyses
            // bring.
            ++lot.records;
            ++lot.unreadable;
        } else {
            throw py::type_error("lot_counts takes analyses and the failures of analyse_many, not " + Repr(item));
        }
    }
    py::dict counts;
    // The keys are read by name from Python, so renaming one here changes the interface.
    counts["records"] = lot.records;
    counts["good_fits"] = lot.goodFits;
    counts["usable_outside_range"] = lot.usableOutsideRange;
    counts["poor_fits"] = lot.poorFits;
    counts["without_result"] = lot.withoutResult;
    counts["unreadable"] = lot.unreadable;
    counts["good_circuit_fits"] = lot.goodCircuitFits;
    return counts;
}

// The batch's CSV over analyses and failures (objects with .path and a message).
std::string BatchCsv(py::iterable items, bool header) {
    // Without the header the text is rows only, so further batches can be appended to an existing
    // table.
    std::string text = header ? CsvHeader() : std::string();
    for (const py::handle item : items) {
        if (py::isinstance<Outcome>(item)) {
            // The row was made with the analysis and is kept as text, so nothing is formatted
            // again, also after unpickling.
            text += item.cast<const Outcome&>().csvRow;
            continue;
        }
        if (!IsFailure(item)) {
            throw py::type_error("batch_csv takes analyses and the failures of analyse_many, not " + Repr(item));
        }
        // A failed record has no stored row, so one is made from the two things the exception
        // holds: its path and, as str(), its message.
        std::vector<toolkit::BatchRow> rows(1);
        rows[0].path = item.attr("path").cast<std::string>();
        rows[0].inputError = py::str(item).cast<std::string>();
        text += CsvRows(rows);
    }
    return text;
}

RecordFile ReadRecord(py::handle pathObject, const std::string& column) {
    // Read while the lock is held, since os.fsdecode is Python code. The file itself is then read
    // without it.
    const std::optional<std::string> path = PathOf(pathObject);
    if (!path) throw py::type_error("read_record: give a path, not " + Repr(pathObject));
    RecordFile record;
    try {
        const py::gil_scoped_release release;
        record = toolkit::ReadRecordFile(*path, column);
    } catch (const InputError& e) {
        RaiseInputError(e.what(), *path);
    }
    // What the tool says as a warning, Python says as one.
    for (const std::string& warning : record.warnings) {
        // A non-zero return means that the caller's warning filters turned the warning into an
        // exception. It is already set and must be raised, or Python would see a normal return
        // with an error pending.
        if (PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 1) != 0) throw py::error_already_set();
    }
    return record;
}

double Checked(double value, const char* name, bool zeroAllowed) {
    // isfinite also removes NaN, which would pass both comparisons after it. Zero depends on the
    // quantity: a resistance of 0 is accepted, an inductance of 0 is refused with "inductance 0:
    // give a positive number".
    if (!std::isfinite(value) || value < 0.0 || (value == 0.0 && !zeroAllowed)) {
        std::ostringstream text;
        text << name << ' ' << value << ": give a " << (zeroAllowed ? "non-negative" : "positive") << " number";
        throw InputError(text.str());
    }
    return value;
}

// The simulation that simulate()'s arguments describe, checked as the tool checks its options.
toolkit::SimulationSetup SetupFrom(double inductance, double resistance, std::optional<double> V0, double load,
                                   const py::object& voltage, const py::object& capacitor, const py::object& rate,
                                   long long count, long long dischargeIndex, double noise, std::uint64_t seed,
                                   double quantise, bool ideal, double frontEnd) {
    toolkit::SimulationSetup setup;
    setup.L = Checked(inductance, "inductance", false);
    setup.R = Checked(resistance, "resistance", true);
    if (V0) setup.V0 = Checked(*V0, "V0", false);
    // As in the tool: a V0 of its own is the ideal loop's, since in the
    // circuit it follows from the charge sharing.
    setup.model = ideal || V0 ? toolkit::SimulationModel::IdealLoop : toolkit::SimulationModel::Circuit;
    setup.frontEnd = Checked(frontEnd, "front_end", true);
    // A V0 selects the ideal loop without `ideal` being set, so V0 = 500 together with front_end =
    // 1e-8 is refused here too.
    if (setup.frontEnd > 0.0 && setup.model == toolkit::SimulationModel::IdealLoop) {
        throw InputError("front_end: the ideal loop has no front end; leave out ideal and V0");
    }
    setup.load = Checked(load, "load", true);
    // The braces fill ConditionArguments in its declared order: rate, voltage, voltageFactors,
    // capacitor, dischargeIndex. The two None values skip the factors, which simulate() does not
    // take, and the discharge index, which is checked separately below.
    const TestConditions c = ParseConditions({rate, voltage, py::none(), capacitor, py::none()});
    if (!c.rateCode) throw InputError("rate: give the sampling rate");
    if (!c.capacitanceCode) throw InputError("capacitor: give the source capacitor");
    // A voltage of None leaves the factor empty. value_or then supplies 0, which Checked refuses
    // as not positive, so a missing voltage needs no test of its own.
    setup.chargeVoltage = Checked(c.voltageFactor1.value_or(0.0), "voltage", false);
    setup.capacitanceCode = *c.capacitanceCode;
    setup.rateCode = *c.rateCode;
    // Both limits are tested on the long long, so the casts to int further down keep the value.
    if (count < 1 || count > toolkit::MaxSimulatedSamples) {
        throw InputError("count " + std::to_string(count) + ": give 1 to " +
                         std::to_string(toolkit::MaxSimulatedSamples));
    }
    if (dischargeIndex < 0 || dischargeIndex > std::numeric_limits<int>::max()) {
        throw InputError("discharge_index " + std::to_string(dischargeIndex) + ": give a sample index, 0 or more");
    }
    setup.count = static_cast<int>(count);
    setup.dischargeIndex = static_cast<int>(dischargeIndex);
    setup.noiseRms = Checked(noise, "noise", true);
    setup.quantum = Checked(quantise, "quantise", true);
    setup.seed = seed;
    return setup;
}

// The simulated record, carrying its test conditions.
RecordFile SimulatedRecord(const toolkit::SimulationSetup& setup, const std::string& path) {
    RecordFile record;
    {
        const py::gil_scoped_release release;
        // `setup` is plain C++ data, so the samples can be computed without the interpreter lock.
        record.samples = toolkit::SimulateRecord(setup);
    }
    record.path = path;
    record.conditions.dischargeIndex = setup.dischargeIndex;
    record.conditions.rateCode = setup.rateCode;
    // The same form that ParseConditions gives a plain voltage: 1000 V is stored as (1000, 1, 1).
    // With its conditions filled in, the record can be analysed without giving them again.
    record.conditions.voltageFactor1 = setup.chargeVoltage;
    record.conditions.voltageFactor2 = 1.0;
    record.conditions.voltageFactor3 = 1.0;
    record.conditions.capacitanceCode = setup.capacitanceCode;
    return record;
}

// Writes the record as `coilfit simulate --out` does: JSON, or text with a
// comment header, whole or not at all.
void WriteRecord(const std::string& path, const toolkit::SimulationSetup& setup, const RecordFile& record,
                 bool json) {
    // The record and the setup belong to the caller, which waits for this call, so both stay valid
    // while the lock is released.
    const py::gil_scoped_release release;
    toolkit::WriteFileAtomically(path, [&](std::ostream& out) {
        if (json) {
            toolkit::WriteJsonRecord(out, setup, record.samples);
        } else {
            toolkit::WriteTextRecord(out, setup, record.samples);
        }
    });
}

RecordFile Simulate(double inductance, double resistance, std::optional<double> V0, double load,
                    const py::object& voltage, const py::object& capacitor, const py::object& rate,
                    const py::object& countArgument, const py::object& dischargeIndexArgument, double noise,
                    std::uint64_t seed, double quantise, bool ideal, double frontEnd, const py::object& out,
                    std::optional<bool> json) {
    // Taken as Python objects and converted here, so that a float such as 4000.0 is refused with
    // TypeError.
    const long long count = IndexArgument(countArgument, "count");
    const long long dischargeIndex = IndexArgument(dischargeIndexArgument, "discharge_index");
    std::optional<std::string> path;
    if (!out.is_none()) {
        // The kind of `out` is checked before anything is simulated, so a wrong argument costs no
        // work.
        path = PathOf(out);
        if (!path) throw py::type_error("out: give a path, not " + Repr(out));
    }
    toolkit::SimulationSetup setup;
    // Only the arguments are covered by this handler. A failure to write the file later passes out
    // of the function as the toolkit throws it.
    try {
        setup = SetupFrom(inductance, resistance, V0, load, voltage, capacitor, rate, count, dischargeIndex, noise,
                          seed, quantise, ideal, frontEnd);
    } catch (const InputError& e) {
        RaiseInputError(e.what(), std::nullopt);
    }
    const RecordFile record = SimulatedRecord(setup, path.value_or("<simulated>"));
    // An explicit `json` decides either way: False writes text even to "a.json". Without it the
    // ending decides, and the comparison is case-sensitive, so "a.JSON" gets text.
    if (path) WriteRecord(*path, setup, record, json.value_or(path->ends_with(".json")));
    return record;
}

py::object Optional(const std::optional<int>& value) { return value ? py::cast(*value) : py::none(); }

// ---- the lot workflow ------------------------------------------------------

using Bounds = std::optional<std::pair<std::optional<double>, std::optional<double>>>;

// The keywords of run_lot beyond the records and their conditions.
struct LotArguments {
    // The fields are filled by position in the `_run_lot` binding, so their order here has to
    // match the braces there.
    py::object master, limits, report;
    std::optional<double> limitEar, limitPeriod, limitL, limitR, earPeriods;
    bool lotLimits = false;
    std::optional<double> lotSigmas;
    std::optional<std::string> robust;
    // Two levels of absence: an empty Bounds means the keyword was not given, while an empty lower
    // or upper inside it means that side has no limit.
    Bounds toleranceL, toleranceR, toleranceCx;
    toolkit::JudgedFit judgedFit = toolkit::JudgedFit::Circuit;
};

std::string PathArgument(py::handle object, const char* name) {
    // None becomes the empty string, which RunLotOf and LotOptionsFrom read as "not given".
    if (object.is_none()) return "";
    const std::optional<std::string> path = PathOf(object);
    if (!path) throw py::type_error(std::string(name) + ": give a path, not " + Repr(object));
    return *path;
}

std::optional<double> Percent(const std::optional<double>& value, const char* name) {
    // An absent value passes through untouched. The negated comparison refuses NaN along with
    // negative numbers.
    if (value && !(*value >= 0.0)) throw InputError(std::string(name) + ": give a non-negative percent");
    return value;
}

lot::ToleranceLimits ToleranceOf(const Bounds& bounds, const lot::ToleranceLimits& fromFile, const char* name) {
    // A keyword replaces the file's tolerance as a whole and is not merged side by side: (None, 5)
    // over a file's (1, 4) gives no lower limit and an upper limit of 5.
    if (!bounds) return fromFile;
    const auto& [lower, upper] = *bounds;
    // Equal bounds are allowed. The order is compared only when both sides are present.
    if ((lower && !std::isfinite(*lower)) || (upper && !std::isfinite(*upper)) || (lower && upper && *lower > *upper)) {
        throw InputError(std::string(name) + ": give (lower, upper), finite numbers or None, lower not above upper");
    }
    return {lower, upper};
}

// The lot's settings as the tool takes them from its options: keywords over
// the limits file; settings that only the lot limits use are refused without them.
toolkit::LotOptions LotOptionsFrom(const LotArguments& a, const std::string& limitsPath) {
    toolkit::LotOptions options;
    // Without a limits file everything starts from a default-constructed one, so the rest of the
    // function need not distinguish the two cases.
    toolkit::LimitsFile file = limitsPath.empty() ? toolkit::LimitsFile{} : toolkit::ReadLimitsFile(limitsPath);
    // Overwrites only when the keyword was given, so the file's limit stands otherwise: a file
    // with L = 3 and limit_L = 2 gives 2, and without limit_L it stays 3.
    const auto over = [](std::optional<double>& limit, const std::optional<double>& value) {
        if (value) limit = value;
    };
    over(file.limits.ear, Percent(a.limitEar, "limit_ear"));
    over(file.limits.period, Percent(a.limitPeriod, "limit_period"));
    over(file.limits.L, Percent(a.limitL, "limit_L"));
    over(file.limits.R, Percent(a.limitR, "limit_R"));
    if (a.earPeriods) {
        if (!(*a.earPeriods > 0.0)) throw InputError("ear_periods: give a positive number of periods");
        file.windowPeriods = a.earPeriods;
    }
    options.master = PathArgument(a.master, "master");
    // Tested after the keywords were laid over the file, so a limit from either place asks for a
    // master.
    if (options.master.empty() && (file.limits.Any() || file.windowPeriods)) {
        throw InputError("limits against a master need master");
    }
    // Has to follow the overrides above, because it derives the comparison from the merged limits
    // and window.
    options.batch.comparison = toolkit::ComparisonOptionsOf(file);
    const bool lotSettings = a.lotSigmas || a.robust || a.toleranceL || a.toleranceR || a.toleranceCx;
    // Looks at the keywords only. Tolerances that stand in the limits file are not refused without
    // lot_limits; they are simply not used by this function.
    if (lotSettings && !a.lotLimits) throw InputError("lot_sigmas, robust and tolerance_* apply to lot_limits=True");
    if (a.lotLimits) {
        lot::LotLimitsOptions lotLimits = toolkit::LotLimitsOptionsOf(file);
        if (a.lotSigmas) {
            if (!(*a.lotSigmas > 0.0)) throw InputError("lot_sigmas: give a positive number");
            lotLimits.pat.sigmas = *a.lotSigmas;
        }
        if (a.robust) {
            // The text must match a known code. Anything else gives an empty optional and is
            // refused, so a misspelt method does not fall back to the default.
            const std::optional<lot::RobustMethod> method = lot::RobustMethodFromCode(*a.robust);
            if (!method) throw InputError("robust '" + *a.robust + "': give iqr or mad");
            lotLimits.pat.method = *method;
        }
        lotLimits.toleranceL = ToleranceOf(a.toleranceL, file.toleranceL, "tolerance_L");
        lotLimits.toleranceR = ToleranceOf(a.toleranceR, file.toleranceR, "tolerance_R");
        lotLimits.toleranceCx = ToleranceOf(a.toleranceCx, file.toleranceCx, "tolerance_Cx");
        // Set only here, so an empty options.lotLimits tells the toolkit that none were asked for.
        options.lotLimits = lotLimits;
    }
    options.batch.judgedFit = a.judgedFit;
    return options;
}

// The lot as `coilfit batch` runs it: the JSON table and the CSV table it
// writes, and the report written to its file; the interpreter is released
// while the lot runs.
py::tuple RunLotOf(py::iterable paths, const LotArguments& a, const ConditionArguments& conditions,
                   const std::string& column, py::handle jobs) {
    std::vector<std::string> files;
    // Only paths are taken, unlike analyse_many, which also takes Records and arrays. An item of
    // None becomes an empty path.
    for (const py::handle item : paths) files.push_back(PathArgument(item, "paths"));
    const std::string limits = PathArgument(a.limits, "limits");
    const std::string report = PathArgument(a.report, "report");
    // InputError is not caught in this function. The module's translator turns it into
    // coilfit.InputError with a path of None.
    toolkit::LotOptions options = LotOptionsFrom(a, limits);
    options.batch.conditions = ParseConditions(conditions);
    options.batch.column = column;
    options.batch.jobs = Jobs(jobs);
    // Asks RunLot for the report only when there is a file to write it to.
    options.report = !report.empty();
    std::ostringstream json, csv;
    std::vector<std::string> warnings;
    {
        // Everything that comes from Python has been converted by now. The streams and the
        // warnings are declared outside this scope because they are needed after it, when the lock
        // is held again.
        const py::gil_scoped_release release;
        const toolkit::LotRun run = toolkit::RunLot(files, options, nullptr);
        // The master's warnings come first, then those of the records in row order.
        if (run.master) warnings = run.master->warnings;
        for (const toolkit::BatchRow& row : run.rows) warnings.insert(warnings.end(), row.warnings.begin(), row.warnings.end());
        toolkit::WriteBatchJson(json, run.rows, run.summary);
        // The CSV is told which fit was judged, so that it follows the same choice as the summary.
        toolkit::WriteBatchCsv(csv, run.rows, run.summary.judgedFit);
        if (run.report) toolkit::WriteLotReportFile(report, *run.report);
    }
    // The Python strings are made here, because creating them needs the interpreter lock.
    return py::make_tuple(py::str(json.str()), py::str(csv.str()), warnings);
}

void BindRecord(py::module_& m) {
    py::class_<RecordFile>(m, "Record", R"(A record as the tool's reader gives it: the samples (volts) and the test
conditions and aux arguments the file carries (a JSON record; a text record carries none).)")
        .def_readonly("path", &RecordFile::path, "The file it was read from (or '<simulated>').")
        .def_property_readonly(
            "samples", [](py::object self) { return View(self.cast<const RecordFile&>().samples, self); },
            "The samples in volts, a read-only float64 array.")
        .def_property_readonly(
            "discharge_index", [](const RecordFile& r) { return Optional(r.conditions.dischargeIndex); },
            "dischargeIndex of the record, or None.")
        .def_property_readonly(
            "rate_code", [](const RecordFile& r) { return Optional(r.conditions.rateCode); },
            "rateCode of the record (1 to 5), or None.")
        .def_property_readonly(
            "voltage_factors",
            [](const RecordFile& r) -> py::object {
                const TestConditions& c = r.conditions;
                // The three factors count only together: if one is missing, the property is None
                // and no partial tuple is given.
                if (!c.voltageFactor1 || !c.voltageFactor2 || !c.voltageFactor3) return py::none();
                return py::make_tuple(*c.voltageFactor1, *c.voltageFactor2, *c.voltageFactor3);
            },
            "(voltageFactor1, voltageFactor2, voltageFactor3) of the record, or None.")
        .def_property_readonly(
            "capacitance_code", [](const RecordFile& r) { return Optional(r.conditions.capacitanceCode); },
            "capacitanceCode of the record, or None.")
        .def_property_readonly(
            "aux_ints", [](const RecordFile& r) { return py::make_tuple(r.auxInt2, r.auxInt3, r.auxInt4); },
            "(auxInt2, auxInt3, auxInt4).")
        .def_property_readonly(
            "aux_reals",
            [](const RecordFile& r) { return py::make_tuple(r.auxReal1, r.auxReal2, r.auxReal3, r.auxReal4); },
            "(auxReal1, auxReal2, auxReal3, auxReal4).")
        .def("__len__", [](const RecordFile& r) { return r.samples.size(); })
        .def("__repr__", [](const RecordFile& r) {
            // The path goes through Python's repr, so that it appears quoted and with special
            // characters escaped.
            return "<coilfit.Record " + Repr(py::cast(r.path)) + ": " + std::to_string(r.samples.size()) + " samples>";
        });
}

void BindOutcome(py::module_& m) {
    // The properties are read-only, which the array views depend on: they point into the outcome's
    // vectors and keep the object alive through `self`. Scalars and lists are converted anew on
    // each access. Pickling goes through OutcomeState and OutcomeFromState.
    py::class_<Outcome>(m, "_Analysis", "The native part of coilfit.Analysis.")
        .def_property_readonly("file", [](const Outcome& o) { return o.path; })
        .def_property_readonly("json", [](const Outcome& o) { return py::str(o.json); })
        .def_property_readonly("L", [](const Outcome& o) { return o.exported.L; })
        .def_property_readonly("R", [](const Outcome& o) { return o.exported.R; })
        .def_property_readonly("V0", [](const Outcome& o) { return o.exported.V0; })
        .def_property_readonly("Cx", [](const Outcome& o) { return o.exported.Cx; })
        .def_property_readonly("error", [](const Outcome& o) { return o.exported.error; })
        .def_property_readonly("iterations", [](const Outcome& o) { return o.exported.iterations; })
        .def_property_readonly("relative_residual", [](const Outcome& o) { return o.relativeResidual; })
        .def_property_readonly("verdict_code", [](const Outcome& o) { return o.verdictCode; })
        .def_property_readonly("warnings", [](const Outcome& o) { return o.warnings; })
        .def_property_readonly("waveform", [](py::object self) { return View(self.cast<const Outcome&>().waveform, self); })
        .def_property_readonly("smoothed", [](py::object self) { return View(self.cast<const Outcome&>().smoothed, self); })
        .def_property_readonly("physical_waveform",
                               [](py::object self) { return View(self.cast<const Outcome&>().physicalWaveform, self); })
        .def_property_readonly("excluded_spans", [](const Outcome& o) { return SpansState(o.excludedSpans); })
        .def(py::pickle(&OutcomeState, &OutcomeFromState));
}

}  // namespace
}  // namespace coilfit::python

// Runs once at import. The exception classes come first, then the translator, the two bound
// classes and the functions. The names with a leading underscore are the raw entry points behind
// the Python package.
PYBIND11_MODULE(_core, m) {
    using namespace coilfit::python;
    m.doc() = "Native part of the coilfit package; use the functions of coilfit itself.";
    m.attr("__version__") = COILFIT_VERSION_TEXT;

    // A default on the class, so that reading `path` works on each InputError, also on one that
    // Python code creates itself.
    InputErrorType().attr("path") = py::none();
    m.attr("InputError") = InputErrorType();
    m.attr("OutputError") = OutputErrorType();
    // Serves exceptions that leave a bound function uncaught. Anything other than the two types
    // below passes out of the lambda again, and pybind11 then tries its next translator.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const coilfit::toolkit::InputError& e) {
            // No record is known at this point, so the path is None. Functions that know it call
            // RaiseInputError themselves.
            SetInputError(e.what(), std::nullopt);
        } catch (const coilfit::toolkit::OutputError& e) {
            PyErr_SetString(OutputErrorType().ptr(), e.what());
        }
    });
    // Bound before the functions, so that the signatures pybind11 writes into their docstrings
    // show the Python name Record instead of the C++ type.
    BindRecord(m);
    BindOutcome(m);

    m.def("_calc_l_r", &CallCalcLR, py::arg("dischargeIndex"), py::arg("auxInt2"), py::arg("auxInt3"),
          py::arg("auxInt4"), py::arg("rateCode"), py::arg("auxReal1"), py::arg("auxReal2"), py::arg("auxReal3"),
          py::arg("auxReal4"), py::arg("voltageFactor1"), py::arg("voltageFactor2"), py::arg("voltageFactor3"),
          py::arg("capacitanceCode"), py::arg("samples"), py::arg("sampleCount") = py::none());
    m.def(
        "_analyse",
        [](py::handle source, py::object rate, py::object voltage, py::object voltageFactors, py::object capacitor,
           py::object dischargeIndex, const std::string& column, const std::string& name,
           const std::string& setupFile, const std::string& setupText, py::object modelUncertainty) {
            // ConditionArguments and SetupArgument are filled by position in this and the
            // following bindings: rate, voltage, factors, capacitor, discharge index, and file
            // before text. The conditions all share one type, so swapping two would still compile.
            return AnalyseOne(source, {rate, voltage, voltageFactors, capacitor, dischargeIndex}, column, name,
                              {setupFile, setupText}, modelUncertainty);
        },
        py::arg("source"), py::arg("rate"), py::arg("voltage"), py::arg("voltage_factors"), py::arg("capacitor"),
        py::arg("discharge_index"), py::arg("column"), py::arg("name"), py::arg("setup_file") = "",
        py::arg("setup_text") = "", py::arg("model_uncertainty") = py::none());
    m.def(
        "_analyse_many",
        [](py::iterable sources, py::object rate, py::object voltage, py::object voltageFactors, py::object capacitor,
           py::object dischargeIndex, const std::string& column, py::object jobs, bool waveforms,
           const std::string& setupFile, const std::string& setupText, py::object modelUncertainty) {
            // `jobs` stays a Python object up to Jobs, which accepts None as well as an integer.
            return AnalyseMany(sources, {rate, voltage, voltageFactors, capacitor, dischargeIndex}, column, jobs,
                               waveforms, {setupFile, setupText}, modelUncertainty);
        },
        py::arg("sources"), py::arg("rate"), py::arg("voltage"), py::arg("voltage_factors"), py::arg("capacitor"),
        py::arg("discharge_index"), py::arg("column"), py::arg("jobs"), py::arg("waveforms"),
        py::arg("setup_file") = "", py::arg("setup_text") = "", py::arg("model_uncertainty") = py::none());
    m.def(
        "_calibrate",
        [](const std::string& reference, double L, double R, double sigmaL, double sigmaR, const std::string& out,
           py::object rate, py::object voltage, py::object voltageFactors, py::object capacitor,
           py::object dischargeIndex, const std::string& column) {
            // KnownCoil is given each value next to its sigma, while the Python arguments put both
            // values first and both sigmas after them. All four are doubles, so the compiler would
            // not notice a wrong order.
            return Calibrate(reference, {L, sigmaL, R, sigmaR}, out,
                             {rate, voltage, voltageFactors, capacitor, dischargeIndex}, column);
        },
        py::arg("reference"), py::arg("known_inductance"), py::arg("known_resistance"),
        py::arg("known_inductance_sigma"), py::arg("known_resistance_sigma"), py::arg("out"), py::arg("rate"),
        py::arg("voltage"), py::arg("voltage_factors"), py::arg("capacitor"), py::arg("discharge_index"),
        py::arg("column"));
    m.def(
        "_analyse_series",
        [](py::iterable sources, py::object rate, py::object voltage, py::object voltageFactors, py::object capacitor,
           py::object dischargeIndex, const std::string& column, double minimumFrequencyShift, py::object jobs,
           const std::string& setupFile, const std::string& setupText) {
            return AnalyseSeriesOf(sources, {rate, voltage, voltageFactors, capacitor, dischargeIndex}, column,
                                   minimumFrequencyShift, jobs, {setupFile, setupText});
        },
        py::arg("sources"), py::arg("rate"), py::arg("voltage"), py::arg("voltage_factors"), py::arg("capacitor"),
        py::arg("discharge_index"), py::arg("column"), py::arg("min_frequency_shift"), py::arg("jobs"),
        py::arg("setup_file") = "", py::arg("setup_text") = "");
    m.def(
        "_analyse_pair",
        [](py::handle first, py::handle second, py::object rate, py::object voltage, py::object voltageFactors,
           py::object capacitor, py::object dischargeIndex, const std::string& column, const std::string& setupFile,
           const std::string& setupText) {
            return AnalysePairOf(first, second, {rate, voltage, voltageFactors, capacitor, dischargeIndex}, column,
                                 {setupFile, setupText});
        },
        py::arg("first"), py::arg("second"), py::arg("rate"), py::arg("voltage"), py::arg("voltage_factors"),
        py::arg("capacitor"), py::arg("discharge_index"), py::arg("column"), py::arg("setup_file") = "",
        py::arg("setup_text") = "");
    m.def(
        "_history_json",
        [](const std::string& database, const std::string& product, const std::string& lot,
           const std::string& station, const std::string& since, const std::string& until, const std::string& limits,
           bool reanalyse, py::handle jobs) {
            coilfit::history::HistoryRequest request;
            request.database = database;
            request.filter = {product, lot, station, since, until};
            request.limitsPath = limits;
            request.reanalyse = reanalyse;
            // Reads a Python object and so has to come before the release in the next line.
            request.jobs = Jobs(jobs);
            const py::gil_scoped_release release;
            // Gives one line of JSON without indentation. Bytes that are not valid UTF-8 are
            // replaced instead of making dump() throw, and the text can then be decoded into a
            // Python str after the lambda returns.
            return coilfit::history::HistoryJson(coilfit::history::LoadHistory(request))
                .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        },
        py::arg("database"), py::arg("product"), py::arg("lot"), py::arg("station"), py::arg("since"),
        py::arg("until"), py::arg("limits"), py::arg("reanalyse"), py::arg("jobs"));
    m.def("_batch_csv", &BatchCsv, py::arg("items"), py::arg("header"));
    m.def(
        "_run_lot",
        [](py::iterable paths, py::object master, py::object limits, std::optional<double> limitEar,
           std::optional<double> limitPeriod, std::optional<double> limitL, std::optional<double> limitR,
           std::optional<double> earPeriods, bool lotLimits, std::optional<double> lotSigmas,
           std::optional<std::string> robust, Bounds toleranceL, Bounds toleranceR, Bounds toleranceCx,
           py::object report, bool exported, py::object jobs, py::object rate,
           py::object voltage, py::object voltageFactors, py::object capacitor, py::object dischargeIndex,
           const std::string& column) {
            // Follows the declared order of LotArguments, which differs from the order of the
            // lambda's own parameters: `report` comes third here but after the tolerances there.
            const LotArguments a{master,    limits,    report,     limitEar,   limitPeriod, limitL,
                                 limitR,    earPeriods, lotLimits, lotSigmas, robust,      toleranceL,
                                 toleranceR, toleranceCx,
                                 exported ? coilfit::toolkit::JudgedFit::Exported : coilfit::toolkit::JudgedFit::Circuit};
            return RunLotOf(paths, a, {rate, voltage, voltageFactors, capacitor, dischargeIndex}, column, jobs);
        },
        py::arg("paths"), py::arg("master"), py::arg("limits"), py::arg("limit_ear"), py::arg("limit_period"),
        py::arg("limit_L"), py::arg("limit_R"), py::arg("ear_periods"), py::arg("lot_limits"), py::arg("lot_sigmas"),
        py::arg("robust"), py::arg("tolerance_L"), py::arg("tolerance_R"), py::arg("tolerance_Cx"), py::arg("report"),
        py::arg("exported_verdict"), py::arg("jobs"), py::arg("rate"), py::arg("voltage"), py::arg("voltage_factors"),
        py::arg("capacitor"), py::arg("discharge_index"), py::arg("column"));
    m.def("_lot_counts", &LotCountsOf, py::arg("items"));
    // Computed once at import, so Python code can learn the batch's columns without running an
    // analysis.
    m.attr("_batch_columns") = CsvHeader();
    py::dict engineering;
    for (const coilfit::toolkit::EngineeringColumn& c : coilfit::toolkit::EngineeringColumns()) {
        // Maps each column name to a pair of its engineering name and scale, so Python takes both
        // from the toolkit's own table.
        engineering[py::str(c.name)] = py::make_tuple(c.engineeringName, c.scale);
    }
    m.attr("_engineering_columns") = engineering;
    m.def("read_record", &ReadRecord, py::arg("path"), py::arg("column") = "",
          R"(Reads a record file as the coilfit tool does.

Text or CSV (one sample per line, or the column `column`: a number from 1 or a
header name) or JSON (an object with the names of the CALC_L_R arguments,
carrying its own test conditions). Raises InputError with the tool's message
for a missing, unreadable or empty file, a value that is not a number, or more
than 8192 samples.)");
    // The arguments are keyword-only, since a row of bare numbers would be easy to mix up.
    // voltage, capacitor and rate have Python objects as defaults because they also accept text.
    // By default 4000 samples at 200 MHz cover 20 microseconds, with the switch at sample 500,
    // which is 2.5 microseconds in.
    m.def("simulate", &Simulate, py::kw_only(), py::arg("inductance") = 100e-6, py::arg("resistance") = 0.5,
          py::arg("V0") = py::none(), py::arg("load") = 100e-12, py::arg("voltage") = py::float_(1000.0),
          py::arg("capacitor") = py::float_(10e-9), py::arg("rate") = py::float_(200e6), py::arg("count") = 4000,
          py::arg("discharge_index") = 500, py::arg("noise") = 0.0, py::arg("seed") = 1, py::arg("quantise") = 0.0,
          py::arg("ideal") = false, py::arg("front_end") = 0.0, py::arg("out") = py::none(), py::arg("json") = py::none(),
          R"(A synthetic record, as `coilfit simulate` makes it.

The complete test circuit, sampled exactly: the source capacitor switched at
the discharge index through 12 ohm onto the coil with the load capacitance
`load` across it, through a first-order front end of time constant
`front_end` (seconds, 0 for none); zero before the switch. With `ideal` (or a
`V0` of its own) the closed-form ideal series loop instead, whose V0 is given
or follows from `load` by charge sharing. Optional seeded Gaussian noise (rms
`noise`, volts) and quantisation to a digitiser step (`quantise`, volts). Units: H, ohm,
V, F, Hz; `voltage`, `capacitor` and `rate` also take the tool's spellings as
text ('1k', '10n', '200M'). With `out`, the record is also written there (as
JSON when the name ends in .json or `json` is true, else as text with a
comment header). Returns the Record, carrying its test conditions.)");
}
