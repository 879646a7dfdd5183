// Internal to the Python package: Python arguments as the toolkit takes them.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "python/src/analyse.h"
#include "toolkit/conditions.h"
#include "toolkit/setup_file.h"

namespace coilfit::python {

namespace py = pybind11;

// A C int argument: a Python integer within the 32-bit range (ValueError otherwise).
int Int32(long long value, const char* name);

// An integer argument as operator.index takes it: a bool (Python's or
// numpy's) or a float is refused with TypeError.
long long IndexArgument(py::handle value, const char* name);

// A real argument: a Python or numpy number, not a bool or text (TypeError).
double RealArgument(py::handle value, const char* name);

// How many samples `object` holds, its kind checked first: a
// one-dimensional float64 array of any stride, or a sequence of Python
// numbers. Other dtypes are refused (TypeError) rather than converted, so
// that no precision or unit is lost unnoticed. Nothing is copied.
std::size_t SampleLength(py::handle object, const char* name);

// The first `count` samples of `object` (at most its length), copied; the
// caller checks the length against its limit first.
std::vector<double> SamplesFrom(py::handle object, const char* name, std::size_t count);

// The test conditions as keywords: numbers in SI units, or the tool's
// spellings as text; None leaves a condition to the record.
struct ConditionArguments {
    py::object rate, voltage, voltageFactors, capacitor, dischargeIndex;
};

// Throws InputError with the tool's message for a value it refuses, and
// TypeError for an argument of the wrong kind.
toolkit::TestConditions ParseConditions(const ConditionArguments& arguments);

// The set-up of an analysis: a set-up file, or the text of its JSON object
// (a dict that calibrate() returned); neither: the standard set-up.
struct SetupArgument {
    std::string file, text;
};

// Throws InputError with the tool's message for a file or object it refuses.
toolkit::Setup SetupOf(const SetupArgument& argument);

// model_uncertainty: None (none), a fraction (0.001), or the tool's text
// ("0.1%"). Throws InputError for a value out of 0..1 (0..100 %), TypeError
// for another kind.
double ModelUncertaintyFrom(py::handle value);

// A str or os.PathLike as a path; empty for anything else.
std::optional<std::string> PathOf(py::handle object);

// One record to analyse: a Record, a path (read later, by a worker) or the
// samples themselves, named `name`. Samples are refused as the reader
// refuses a file's (not finite, too many), in the source's inputError.
Source SourceFrom(py::handle object, const std::string& name);

}  // namespace coilfit::python
