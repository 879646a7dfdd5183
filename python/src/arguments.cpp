/*
 * Turns Python objects into the plain C++ values the toolkit works on, and refuses what does not
 * fit. Bad input surfaces as TypeError, ValueError or InputError; text is handed to the toolkit's
 * own option parsers. SourceFrom tries a Record, then a path, then samples, and samples pass
 * SampleLength, which checks without copying, before SamplesFrom copies them. ParseConditions
 * gathers the test conditions, where None becomes an empty optional. The functions that take
 * Python objects need the interpreter lock held.
 */
#include "python/src/arguments.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "toolkit/record_file.h"

namespace coilfit::python {
namespace {

using toolkit::InputError;

std::string Repr(py::handle object) { return py::repr(object).cast<std::string>(); }

std::string Text(py::handle object) { return object.cast<std::string>(); }

// A real number (Python's or numpy's), but not a truth value or text.
bool IsNumber(py::handle object) {
    // Python's bool derives from int, so it has to be ruled out before PyLong_Check. The
    // `__float__` test lets in numpy scalars and types such as Fraction. NaN and infinity still
    // count as numbers here.
    return !py::isinstance<py::bool_>(object) && !py::isinstance<py::str>(object) &&
           !PyComplex_Check(object.ptr()) &&
           (PyFloat_Check(object.ptr()) || PyLong_Check(object.ptr()) || py::hasattr(object, "__float__"));
}

bool IsFiniteNumber(py::handle object) { return IsNumber(object) && std::isfinite(object.cast<double>()); }

// Python's bool and numpy's, which operator.index would refuse as a number.
bool IsTruthValue(py::handle object) {
    if (py::isinstance<py::bool_>(object)) return true;
    // numpy's truth value does not derive from Python's bool, so it needs a test of its own.
    const py::object numpyBool = py::module_::import("numpy").attr("bool_");
    return py::isinstance(object, numpyBool);
}

void CheckArray(const py::array& array, const char* name) {
    // check_ compares the dtype without converting, so float32 samples are refused here instead of
    // being cast. The memory layout is not tested, which is why ArraySamples steps by the array's
    // own stride.
    if (!py::array_t<double>::check_(array)) {
        throw py::type_error(std::string(name) + ": dtype " + py::str(array.dtype()).cast<std::string>() +
                             " is not taken; give float64 samples in volts (array.astype(numpy.float64))");
    }
    if (array.ndim() != 1) {
        throw py::value_error(std::string(name) + ": a one-dimensional array is needed, not " +
                              std::to_string(array.ndim()) + "-dimensional");
    }
}

std::vector<double> ArraySamples(const py::array& array, std::size_t count) {
    count = std::min(count, static_cast<std::size_t>(array.shape(0)));
    const py::ssize_t stride = array.strides(0);
    const char* data = static_cast<const char*>(array.data());
    std::vector<double> samples(count);
    // Byte-wise: any stride, negative or unaligned, reads correctly.
    for (std::size_t k = 0; k < count; ++k) {
        // For a reversed array of four doubles the stride is -8 and `data` points at the highest
        // address, so k = 3 reads at data - 24.
        std::memcpy(&samples[k], data + static_cast<py::ssize_t>(k) * stride, sizeof(double));
    }
    return samples;
}

std::vector<double> SequenceSamples(const py::sequence& sequence, const char* name, std::size_t count) {
    count = std::min(count, static_cast<std::size_t>(sequence.size()));
    std::vector<double> samples;
    samples.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const py::object item = sequence[k];
        // A numpy float64 scalar passes because it derives from Python's float; a numpy float32
        // scalar in a list does not and is refused. NaN passes, and SourceFrom looks for it
        // afterwards.
        if (py::isinstance<py::bool_>(item) || !(PyFloat_Check(item.ptr()) || PyLong_Check(item.ptr()))) {
            throw py::type_error(std::string(name) + "[" + std::to_string(samples.size()) + "]: " + Repr(item) +
                                 " is not a number");
        }
        samples.push_back(item.cast<double>());
    }
    return samples;
}

bool IsSequenceOfSamples(py::handle object) {
    // Text and bytes are sequences to Python too, and the items of bytes are integers: without
    // these tests b'abc' would read as the samples 97, 98 and 99.
    return !py::isinstance<py::str>(object) && !py::isinstance<py::bytes>(object) &&
           py::isinstance<py::sequence>(object);
}

std::optional<int> RateFrom(const py::object& rate) {
    if (rate.is_none()) return std::nullopt;
    // Text has to be split off before IsNumber, which refuses it.
    if (py::isinstance<py::str>(rate)) return toolkit::ParseRateOption(Text(rate));
    if (!IsNumber(rate)) throw py::type_error("rate: give a number in Hz or text such as '200M', not " + Repr(rate));
    if (const std::optional<int> code = toolkit::RateCodeFromHertz(rate.cast<double>())) return code;
    throw InputError("rate " + Repr(rate) +
                     ": unknown sampling rate; give 10e6, 20e6, 50e6, 100e6 or 200e6 (Hz), "
                     "or the tool's spellings as text ('200M', or a rate code '1' to '5')");
}

std::optional<double> VoltageFrom(const py::object& voltage) {
    if (voltage.is_none()) return std::nullopt;
    if (py::isinstance<py::str>(voltage)) return toolkit::ParseVoltageOption(Text(voltage));
    if (IsFiniteNumber(voltage)) return voltage.cast<double>();
    throw InputError("voltage " + Repr(voltage) + ": not a voltage; give the charging voltage in volts");
}

std::vector<double> FactorsFrom(const py::object& factors) {
    if (py::isinstance<py::str>(factors)) return toolkit::ParseVoltageFactorsOption(Text(factors));
    std::vector<double> values;
    if (py::isinstance<py::sequence>(factors)) {
        for (const py::handle factor : py::reinterpret_borrow<py::sequence>(factors)) {
            // A wrong item is stored as NaN instead of being refused at once, so that a wrong item
            // and a wrong count end in the same message below.
            values.push_back(IsFiniteNumber(factor) ? factor.cast<double>() : std::nan(""));
        }
    }
    // The size test comes first because it guards the three indices. One NaN spoils the sum, so
    // one test covers all the items: (1, 'x', 2) gives 1 + NaN + 2 = NaN.
    if (values.size() != 3 || !std::isfinite(values[0] + values[1] + values[2])) {
        throw InputError("voltage_factors " + Repr(factors) + ": give three finite numbers");
    }
    return values;
}

std::optional<int> CapacitorFrom(const py::object& capacitor) {
    if (capacitor.is_none()) return std::nullopt;
    if (py::isinstance<py::str>(capacitor)) return toolkit::ParseCapacitorOption(Text(capacitor));
    if (!IsNumber(capacitor)) {
        throw py::type_error("capacitor: give a number in F or text such as '10n', not " + Repr(capacitor));
    }
    if (const std::optional<int> code = toolkit::CapacitorCodeFromFarads(capacitor.cast<double>())) return code;
    throw InputError("capacitor " + Repr(capacitor) +
                     ": unknown source capacitor; give 10e-9 or 30e-9 (F), or the tool's spellings as text "
                     "('10n', '30n', or a capacitor code such as '10')");
}

std::optional<int> DischargeIndexFrom(const py::object& index) {
    if (index.is_none()) return std::nullopt;
    if (py::isinstance<py::str>(index)) return toolkit::ParseDischargeIndexOption(Text(index));
    if (py::isinstance<py::bool_>(index) || !PyIndex_Check(index.ptr())) {
        throw py::type_error("discharge_index: give a whole number, not " + Repr(index));
    }
    const long long value = index.cast<long long>();
    // Compared as long long, before narrowing: 2147483647 is kept, and 2147483648 is refused
    // instead of changing its value in the cast.
    if (value < 0 || value > std::numeric_limits<int>::max()) {
        throw InputError("discharge_index " + std::to_string(value) + ": give a sample index, 0 or more");
    }
    return static_cast<int>(value);
}

}  // namespace

int Int32(long long value, const char* name) {
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw py::value_error(std::string(name) + " " + std::to_string(value) + " lies outside the 32-bit range");
    }
    return static_cast<int>(value);
}

long long IndexArgument(py::handle value, const char* name) {
    if (IsTruthValue(value) || !PyIndex_Check(value.ptr())) {
        throw py::type_error(std::string(name) + ": give an integer, not " + Repr(value));
    }
    // PyNumber_Index returns a new reference, hence the steal, or null with a Python error set,
    // which the next line raises.
    const py::int_ index = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    // An integer beyond 64 bits, such as 2**70, sets `overflow` and no Python error. A value that
    // fits 64 bits but not 32 is returned as it is, so a caller that narrows it must check the
    // range itself.
    const long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) {
        throw py::value_error(std::string(name) + " " + Repr(value) + " lies outside the 32-bit range");
    }
    return result;
}

double ModelUncertaintyFrom(py::handle value) {
    if (value.is_none()) return 0.0;
    if (py::isinstance<py::str>(value)) return toolkit::ParseModelUncertaintyOption(Text(value));
    const double fraction = RealArgument(value, "model_uncertainty");
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well. A
    // number is a fraction and not a percentage: 0.001 means 0.1 %, and 5 is refused.
    if (!(fraction >= 0.0 && fraction <= 1.0)) {
        throw InputError("model_uncertainty " + Repr(value) +
                         ": give a fraction from 0 to 1 (0.001) or text such as '0.1%'");
    }
    return fraction;
}

double RealArgument(py::handle value, const char* name) {
    if (!IsNumber(value) || IsTruthValue(value)) {
        throw py::type_error(std::string(name) + ": give a number, not " + Repr(value));
    }
    return value.cast<double>();
}

std::size_t SampleLength(py::handle object, const char* name) {
    // An array also passes as a sequence, so it is tested first; otherwise its dtype and
    // dimensions would go unchecked.
    if (py::isinstance<py::array>(object)) {
        const auto array = py::reinterpret_borrow<py::array>(object);
        CheckArray(array, name);
        return static_cast<std::size_t>(array.shape(0));
    }
    if (!IsSequenceOfSamples(object)) {
        throw py::type_error(std::string(name) + ": give a float64 numpy array or a sequence of numbers, not " +
                             Repr(py::type::handle_of(object)));
    }
    return py::len(object);
}

std::vector<double> SamplesFrom(py::handle object, const char* name, std::size_t count) {
    // Called for its checks alone; both copying functions limit `count` to the length themselves.
    SampleLength(object, name);
    if (py::isinstance<py::array>(object)) return ArraySamples(py::reinterpret_borrow<py::array>(object), count);
    return SequenceSamples(py::reinterpret_borrow<py::sequence>(object), name, count);
}

toolkit::TestConditions ParseConditions(const ConditionArguments& a) {
    // Both arguments fill the same three factor fields, so taking both would let one silently
    // replace the other.
    if (!a.voltage.is_none() && !a.voltageFactors.is_none()) {
        throw py::value_error("give voltage or voltage_factors, not both");
    }
    toolkit::TestConditions c;
    c.rateCode = RateFrom(a.rate);
    if (const std::optional<double> volts = VoltageFrom(a.voltage)) {
        // A plain voltage becomes the first factor with 1 for the others: 1000 gives (1000, 1, 1).
        c.voltageFactor1 = *volts;
        c.voltageFactor2 = 1.0;
        c.voltageFactor3 = 1.0;
    }
    if (!a.voltageFactors.is_none()) {
        const std::vector<double> factors = FactorsFrom(a.voltageFactors);
        c.voltageFactor1 = factors[0];
        c.voltageFactor2 = factors[1];
        c.voltageFactor3 = factors[2];
    }
    c.capacitanceCode = CapacitorFrom(a.capacitor);
    c.dischargeIndex = DischargeIndexFrom(a.dischargeIndex);
    return c;
}

std::optional<std::string> PathOf(py::handle object) {
    // bytes is neither a str nor has `__fspath__`, so it is not taken as a path, although fsdecode
    // would accept it.
    if (py::isinstance<py::str>(object) || py::hasattr(object, "__fspath__")) {
        return py::module_::import("os").attr("fsdecode")(object).cast<std::string>();
    }
    return std::nullopt;
}

Source SourceFrom(py::handle object, const std::string& name) {
    Source source;
    if (py::isinstance<toolkit::RecordFile>(object)) {
        // Copies the record, so that moving the samples out of the source later leaves the Python
        // object whole.
        source.record = object.cast<const toolkit::RecordFile&>();
        return source;
    }
    if (const std::optional<std::string> path = PathOf(object)) {
        source.fromFile = true;
        source.path = *path;
        return source;
    }
    source.record.path = name;
    // Refused as the reader refuses a file of too many, before anything is copied.
    const std::size_t length = SampleLength(object, "samples");
    if (length > static_cast<std::size_t>(coilfit::MaxRecordSamples)) {
        try {
            // Called for the text of its exception, so the message is worded in one place.
            toolkit::CheckSampleCount(name, length);
        } catch (const InputError& e) {
            source.inputError = e.what();
        }
        return source;
    }
    source.record.samples = SamplesFrom(object, "samples", length);
    for (std::size_t k = 0; k < source.record.samples.size(); ++k) {
        if (!std::isfinite(source.record.samples[k])) {
            source.inputError = name + ": samples[" + std::to_string(k) + "] is not a number";
            return source;
        }
    }
    try {
        toolkit::CheckSampleCount(source.record);
    } catch (const InputError& e) {
        source.inputError = e.what();
    }
    return source;
}

toolkit::Setup SetupOf(const SetupArgument& argument) {
    // The file wins when both file and text are set.
    if (!argument.file.empty()) return toolkit::ReadSetupFile(argument.file);
    if (!argument.text.empty()) {
        toolkit::Setup setup = toolkit::ParseSetupFile(argument.text, "setup");
        setup.file.clear();  // given as values, not as a file
        return setup;
    }
    return {};
}

}  // namespace coilfit::python
