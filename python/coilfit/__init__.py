"""coilfit: inductance and resistance of a coil from a capacitor-discharge record.

The functions run the same analysis, with the same settings, as the exported
call CALC_L_R and the coilfit tool: their numbers agree to the bit.

    calc_l_r(...)        the exported call itself: 15 inputs by name, 7 outputs
    analyse(samples, ...) one analysis with verdict, stage trace and JSON
    analyse_many(...)    many analyses on worker threads, in order
    analyse_series(...)  records of one coil together: breakdown, partial discharge, repeatability
    analyse_pair(a, b)   one coil on 10 nF and 30 nF: L and R at both frequencies, dispersion, coil model
    read_record(path)    a record file, read as the tool reads it
    simulate(...)        a synthetic record
    batch_csv(results)   the table that `coilfit batch` writes
    to_frame(results)    that table as a pandas DataFrame
    lot_counts(results)  the counts of its lot summary
    run_lot(paths, ...)  the lot workflow of `coilfit batch`: master, limits, lot limits, report

Test conditions are keywords: `rate` in Hz (200e6) or as the tool spells it
('200M', or a rate code as text, '5'); `voltage` in volts (or
`voltage_factors`, three numbers); `capacitor` in farads (10e-9) or as text
('10n', or a capacitor code such as '30'); `discharge_index`, a sample index.
A record that carries its own conditions (a JSON file, a simulated record)
needs none; a keyword given replaces the record's value.

Bad input raises InputError (a ValueError) with the tool's message; a file
that cannot be written (simulate's `out`) raises OutputError (an OSError).
"""

from __future__ import annotations

import json as _json
import re as _re
import warnings as _warnings
from collections.abc import Iterable, Mapping
from os import PathLike
from os import fspath as _fspath
from typing import Any, NamedTuple

import numpy as _np

from ._core import InputError, OutputError, Record, __version__, read_record, simulate
from . import _core

__all__ = [
    "Analysis",
    "BATCH_COLUMNS",
    "CalcLRResult",
    "Fields",
    "InputError",
    "Lot",
    "OutputError",
    "Record",
    "__version__",
    "analyse",
    "analyse_many",
    "analyse_pair",
    "analyse_series",
    "calibrate",
    "batch_csv",
    "calc_l_r",
    "history",
    "lot_counts",
    "read_record",
    "run_lot",
    "simulate",
    "to_frame",
]

#: The columns of `coilfit batch`'s CSV, which batch_csv() writes.
BATCH_COLUMNS = tuple(_core._batch_columns.strip().split(","))


class CalcLRResult(NamedTuple):
    """The seven outputs of CALC_L_R."""

    V0: float  #: initial voltage of the oscillation at the discharge index, V
    L: float  #: coil inductance, H
    R: float  #: coil resistance, ohm
    Cx: float  #: load capacitance from charge sharing, F
    error: float  #: weighted mean squared residual over the fit window, V^2
    iterations: int  #: simplex iterations (0: the search refused its inputs)
    waveform: _np.ndarray  #: fitted model voltage, one value per sample, V


def calc_l_r(*, dischargeIndex: int, auxInt2: int = 0, auxInt3: int = 0, auxInt4: int = 0, rateCode: int,
             auxReal1: float = 0.0, auxReal2: float = 0.0, auxReal3: float = 0.0, auxReal4: float = 0.0,
             voltageFactor1: float, voltageFactor2: float, voltageFactor3: float, capacitanceCode: int,
             samples: Any, sampleCount: int | None = None) -> CalcLRResult:
    """Calls the exported analysis CALC_L_R, with its arguments by their C names.

    `samples` is a one-dimensional float64 numpy array (any stride) or a
    sequence of numbers, in volts; `sampleCount` defaults to its length and
    may exceed neither it nor 8192, the most the call takes (checked before
    anything is copied; only the first `sampleCount` samples are read). The
    integers must fit 32 bits and, like the reals, be numbers rather than
    bools. Every value is passed as the C function receives it (no checks
    beyond the above), and the
    outputs are those of the C function, bit for bit; an unusable record is
    recognised from them (iterations 0). The interpreter is released during
    the call.
    """
    return CalcLRResult(*_core._calc_l_r(
        dischargeIndex=dischargeIndex, auxInt2=auxInt2, auxInt3=auxInt3, auxInt4=auxInt4, rateCode=rateCode,
        auxReal1=auxReal1, auxReal2=auxReal2, auxReal3=auxReal3, auxReal4=auxReal4,
        voltageFactor1=voltageFactor1, voltageFactor2=voltageFactor2, voltageFactor3=voltageFactor3,
        capacitanceCode=capacitanceCode, samples=samples, sampleCount=sampleCount))


def _key(name: str) -> str:
    # sigma_L -> sigmaL, onset_index -> onsetIndex: the JSON's spelling.
    head, *rest = name.split("_")
    return head + "".join(part[:1].upper() + part[1:] for part in rest)


def _snake(key: str) -> str:
    # onsetIndex -> onset_index; the quantities keep their symbols: sigmaCx -> sigma_Cx.
    head, *words = _re.split(r"(?<=[a-z0-9])(?=[A-Z])", key)
    return "_".join([head] + [word if len(word) <= 2 else word.lower() for word in words])


class Fields(Mapping):
    """A read-only view of one object of the analysis' JSON.

    Keys are the JSON's (`onsetIndex`, `sigmaL`); attributes take them as
    written or in Python's spelling (`trace.onset_index`, `physical.sigma_L`).
    JSON null (a value that is not a number) reads as None.
    """

    __slots__ = ("_values",)

    def __init__(self, values: Mapping[str, Any]):
        object.__setattr__(self, "_values", dict(values))

    def __getitem__(self, key: str) -> Any:
        return _wrap(self._values[key])

    def __iter__(self):
        return iter(self._values)

    def __len__(self) -> int:
        return len(self._values)

    def __getattr__(self, name: str) -> Any:
        values = object.__getattribute__(self, "_values")
        for key in (name, _key(name)):
            if key in values:
                return _wrap(values[key])
        raise AttributeError(f"no field {name!r}; fields: {', '.join(values)}")

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError("analysis fields are read-only")

    def __dir__(self):
        return sorted(set(self._values) | {_snake(key) for key in self._values})

    def to_dict(self) -> dict[str, Any]:
        """A copy as plain dicts and lists."""
        return _json.loads(_json.dumps(self._values))

    def __reduce__(self):
        return (Fields, (self._values,))

    def __repr__(self) -> str:
        return f"Fields({self._values!r})"


def _wrap(value: Any) -> Any:
    if isinstance(value, dict):
        return Fields(value)
    if isinstance(value, list):
        return [_wrap(item) for item in value]
    return value


class Analysis:
    """One analysis of one record: what `coilfit analyse --json` reports.

    The exported result is `L`, `R`, `V0`, `Cx`, `error`, `iterations` (the
    exact doubles of CALC_L_R, not-a-number included) and `waveform`, the
    fitted model; `smoothed` is the 11-point average it was fitted to, and
    `physical_waveform` the circuit fit's model of the whole record, and
    `excluded_spans` the samples it left out, with the reason.
    `verdict` (code, text), `conditions`, `trace` (every stage's landmarks
    and estimates) and `physical` (the circuit fit with its uncertainties,
    when the analysis has one) are views of the JSON. `to_dict()` is exactly
    the object the tool writes, `to_json()` its text.
    """

    __slots__ = ("_native", "_dict")

    def __init__(self, native: Any):
        self._native = native
        self._dict = None

    def _fields(self) -> dict[str, Any]:
        if self._dict is None:
            self._dict = _json.loads(self._native.json)
        return self._dict

    file = property(lambda self: self._native.file, doc="The record's path (or the name given to samples).")
    L = property(lambda self: self._native.L, doc="Coil inductance, H.")
    R = property(lambda self: self._native.R, doc="Coil resistance, ohm.")
    V0 = property(lambda self: self._native.V0, doc="Initial voltage of the oscillation, V.")
    Cx = property(lambda self: self._native.Cx, doc="Load capacitance from charge sharing, F.")
    error = property(lambda self: self._native.error, doc="Weighted mean squared residual, V^2.")
    iterations = property(lambda self: self._native.iterations, doc="Simplex iterations.")
    relative_residual = property(lambda self: self._native.relative_residual,
                                 doc="sqrt(error) / charging voltage; NaN without a fit.")
    waveform = property(lambda self: self._native.waveform, doc="Fitted model voltage per sample (read-only), V.")
    smoothed = property(lambda self: self._native.smoothed, doc="The 11-point average fitted to (read-only), V.")
    physical_waveform = property(lambda self: self._native.physical_waveform,
                                 doc="The circuit fit's model of the record (read-only, empty without a fit), V.")
    excluded_spans = property(lambda self: self._native.excluded_spans,
                              doc="Samples the circuit fit left out: (first, last, reason) tuples, reason "
                                  "'saturated' (clipped), 'not-usable' or 'requested'.")

    @property
    def sample_count(self) -> int:
        """Samples analysed."""
        return self._fields()["sampleCount"]

    @property
    def answer(self) -> Fields:
        """The coil's L and R by the fit in force (the circuit fit): `fit`, `L`, `sigma_L`, `R`, `sigma_R` (H, ohm;
        None where the fit gave none), `verdict` (its code) and `usable` (whether the values may be used)."""
        return Fields(self._fields()["answer"])

    @property
    def verdict(self) -> Fields:
        """Whether the result can be trusted: `code` ('good-fit', 'no-trough', ...) and `text`."""
        return Fields(self._fields()["verdict"])

    @property
    def conditions(self) -> Fields:
        """The call's arguments with sampleRate, chargeVoltage, sourceCapacitance, sourceResistance."""
        return Fields(self._fields()["conditions"])

    @property
    def trace(self) -> Fields:
        """What every stage found, under the workspace's field names."""
        return Fields(self._fields()["trace"])

    @property
    def physical(self) -> Fields | None:
        """The circuit fit with its uncertainties (L, sigma_L, ...), or None when the analysis has none."""
        values = self._fields().get("physical")
        return None if values is None else Fields(values)

    def fit_report(self, *, min_correlation: float = 0.1) -> str:
        """The circuit fit as a text report: its statistics (evaluations, data points, variables, chi-square and
        reduced chi-square), every fitted parameter with its sigma and relative sigma, V0 (derived), the
        correlations of at least `min_correlation` in size, largest first, and the verdict."""
        physical = self._fields().get("physical")
        if physical is None or physical.get("L") is None:
            verdict = (physical or {}).get("verdict", {}).get("text", "no circuit fit")
            return f"[[Circuit fit]] {self.file}: no values\n    {verdict}\n"
        return _fit_report(self.file, physical, min_correlation)

    def to_frame(self, *, units: str = "si") -> Any:
        """Its row of `coilfit batch`'s table as a one-row pandas DataFrame (coilfit.to_frame())."""
        return to_frame([self], units=units)

    def to_dict(self) -> dict[str, Any]:
        """Exactly the object that `coilfit analyse --json` writes (null for non-finite numbers)."""
        return _json.loads(self._native.json)

    def to_json(self) -> str:
        """The text that `coilfit analyse --json` writes, byte for byte."""
        return self._native.json

    def __reduce__(self):
        return (Analysis, (self._native,))

    def __repr__(self) -> str:
        return f"<coilfit.Analysis {self.file!r}: {_answer_text(self._fields()['answer'])}>"


# The units of the circuit fit's parameters, by their result names.
_PARAMETER_UNITS = {"L": "H", "R": "ohm", "Cx": "F", "frontEndTimeConstant": "s", "frontEndTimeConstant2": "s",
                    "offset": "V", "switchDelay": "samples", "gain": "", "V0": "V"}


def _fit_report(name: str, physical: Mapping[str, Any], min_correlation: float) -> str:
    covariance = physical["covariance"]
    names, matrix = covariance["names"], covariance["matrix"]

    def number(value: float | None) -> str:
        return "nan" if value is None else f"{value:.8g}"

    def parameter(key: str, value: float | None, sigma: float | None, note: str = "") -> str:
        unit = _PARAMETER_UNITS.get(key, "")
        text = f"    {key + ':':<24}{number(value)}"
        if sigma is not None:
            text += f" +/- {sigma:.8g}"
        text += f" {unit}" if unit else ""
        if sigma is not None and value:
            text += f" ({100.0 * abs(sigma / value):.3g}%)"
        return text + note

    def variance(k: int) -> float | None:
        value = matrix[k][k] if matrix else None
        return value if value is not None and value >= 0 else None

    lines = [f"[[Circuit fit]] {name}",
             f"    # iterations       = {physical['iterations']} (of the least-squares solver)",
             f"    # data points      = {physical['degreesOfFreedom'] + len(names)}",
             f"    # variables        = {len(names)}",
             f"    chi-square         = {number(physical['chiSquare'])}",
             f"    reduced chi-square = {number(physical['reducedChiSquare'])}",
             f"    fit quality        = {number(physical['fitQuality'])} (rms residual over the noise)",
             "[[Variables]]"]
    for k, key in enumerate(names):
        v = variance(k)
        lines.append(parameter(key, physical.get(key), None if v is None else v ** 0.5))
    lines.append(parameter("V0", physical["V0"], physical.get("sigmaV0"), " (derived from Cx and the gain)"))
    correlations = []
    for i in range(len(names)):
        for j in range(i + 1, len(names)):
            a, b, c = variance(i), variance(j), matrix[i][j]
            if a and b and c is not None:
                correlations.append((c / (a * b) ** 0.5, names[i], names[j]))
    shown = sorted((c for c in correlations if abs(c[0]) >= min_correlation), key=lambda c: -abs(c[0]))
    lines.append(f"[[Correlations]] (unreported correlations are < {min_correlation:.3f})")
    lines += [f"    {'C(' + a + ', ' + b + ')':<40}= {c:+.4f}" for c, a, b in shown]
    verdict = physical["verdict"]
    usable = "values usable" if verdict["usable"] else "values not usable"
    if verdict["usable"] and verdict["code"] == "outside-range":
        usable = "values usable, outside the stated range"
    lines.append(f"[[Verdict]] {verdict['text']}; {usable}")
    return "\n".join(lines) + "\n"


def _answer_text(answer: Mapping[str, Any]) -> str:
    # As the tool's answer line reads, in the same digits.
    def value(number: float | None, sigma: float | None, scale: float, unit: str) -> str:
        if sigma is None:
            return f"{number * scale:.6g} {unit}"
        return f"{number * scale:.7g} \u00b1 {sigma * scale:.2g} {unit}"

    fit = "the exported analysis" if answer["fit"] == "exported" else "the circuit fit"
    if answer["L"] is None or answer["R"] is None:
        values = "no L and R"
    else:
        values = (f"L {value(answer['L'], answer['sigmaL'], 1e6, 'uH')}, "
                  f"R {value(answer['R'], answer['sigmaR'], 1.0, 'ohm')}")
    usable = "not usable"
    if answer["usable"]:
        usable = "usable, outside the stated range" if answer["verdict"] == "outside-range" else "usable"
    return f"{values} by {fit}: {answer['verdict']}, values {usable}"


def _warn(native: Any) -> None:
    # What the tool's reader says as a warning (a last line without its end), Python says as one.
    for message in native.warnings:
        _warnings.warn(message, UserWarning, stacklevel=3)


def _conditions(rate, voltage, voltage_factors, capacitor, discharge_index) -> dict[str, Any]:
    return dict(rate=rate, voltage=voltage, voltage_factors=voltage_factors, capacitor=capacitor,
                discharge_index=discharge_index)


def _setup(setup) -> dict[str, str]:
    """The set-up argument as the native calls take it."""
    if setup is None:
        return dict(setup_file="", setup_text="")
    if isinstance(setup, Mapping):
        return dict(setup_file="", setup_text=_json.dumps(dict(setup)))
    if isinstance(setup, (str, PathLike)):
        return dict(setup_file=str(_fspath(setup)), setup_text="")
    raise TypeError("setup: give the path of a set-up file, a dict that calibrate() returned, or None")


def analyse(samples: Any, *, rate: float | str | None = None, voltage: float | str | None = None,
            voltage_factors: Iterable[float] | str | None = None, capacitor: float | str | None = None,
            discharge_index: int | str | None = None, column: str | int | None = None,
            name: str = "<array>", setup: str | PathLike[str] | Mapping[str, Any] | None = None,
            model_uncertainty: float | str | None = None) -> Analysis:
    """Analyses one record as `coilfit analyse` does.

    `samples` are the samples themselves (a one-dimensional float64 array of
    any stride, or a sequence of numbers, in volts; `name` then stands for
    the file in the results), or a whole record: a Record (read_record,
    simulate) or a path, read as the tool reads it (`column` picks a CSV
    column). Samples are
    refused as a file's would be: values that are not finite, none, more than
    8192 (judged by the length, before anything is copied).
    `setup` is the test set-up the circuit fit takes (source resistance and
    gain with their sigmas): a set-up file that calibrate() or `coilfit
    calibrate` wrote, or the dict calibrate() returned; None is the standard
    set-up. The result names it under physical.setup.
    Raises InputError with the tool's message for bad input or a missing
    condition. The interpreter is released during the analysis.
    `model_uncertainty` is the tool's --model-uncertainty: a relative
    uncertainty of the lumped model for this coil, as a fraction (0.001) or
    the tool's text ("0.1%"), added to sigma of L and R; None for none.
    """
    native = _core._analyse(samples, column="" if column is None else str(column), name=name, **_setup(setup),
                            model_uncertainty=model_uncertainty,
                            **_conditions(rate, voltage, voltage_factors, capacitor, discharge_index))
    _warn(native)
    return Analysis(native)


def analyse_many(records: Iterable[Any], *, jobs: int | None = None, errors: str = "raise",
                 rate: float | str | None = None, voltage: float | str | None = None,
                 voltage_factors: Iterable[float] | str | None = None, capacitor: float | str | None = None,
                 discharge_index: int | str | None = None, column: str | int | None = None,
                 waveforms: bool = True,
                 setup: str | PathLike[str] | Mapping[str, Any] | None = None,
                 model_uncertainty: float | str | None = None) -> list[Analysis | InputError | MemoryError]:
    """Analyses every record on `jobs` threads (one per CPU this process may use when None) and returns the analyses in order.

    Records are as for analyse(); files are read on the worker threads. The
    interpreter is released for the whole run, so other Python threads go on;
    Ctrl-C (any signal handler that raises) is seen between records, stops
    the workers and raises KeyboardInterrupt within about a tenth of a second.
    With errors="raise" the first record (in order) that could not be
    analysed raises its InputError after the run; with errors="keep" its
    exception takes its place in the list (with `.path`), as `coilfit batch`
    keeps an input error in its row. With waveforms=False the analyses keep
    no waveforms (empty arrays), which saves about 100 kB a record. `setup`
    and `model_uncertainty` as for analyse(), for every record.
    """
    if errors not in ("raise", "keep"):
        raise ValueError(f"errors={errors!r}: give 'raise' or 'keep'")
    if isinstance(records, (str, bytes)) or not isinstance(records, Iterable):
        raise TypeError("analyse_many takes an iterable of records, paths or sample arrays")
    outcomes = _core._analyse_many(list(records), column="" if column is None else str(column), jobs=jobs,
                                   waveforms=waveforms, **_setup(setup), model_uncertainty=model_uncertainty,
                                   **_conditions(rate, voltage, voltage_factors, capacitor, discharge_index))
    results: list[Analysis | InputError | MemoryError] = []
    for outcome in outcomes:
        if isinstance(outcome, BaseException):
            if errors == "raise":
                raise outcome
            results.append(outcome)
        else:
            _warn(outcome)
            results.append(Analysis(outcome))
    return results


def calibrate(reference: str | PathLike[str] | Iterable[str | PathLike[str]], *, known_inductance: float,
              known_resistance: float,
              known_inductance_sigma: float = 0.0, known_resistance_sigma: float = 0.0,
              out: str | PathLike[str] | None = None, rate: float | str | None = None,
              voltage: float | str | None = None, voltage_factors: Iterable[float] | str | None = None,
              capacitor: float | str | None = None, discharge_index: int | str | None = None,
              column: str | int | None = None) -> dict[str, Any]:
    """The set-up from a record of a reference coil, as `coilfit calibrate` finds it.

    `reference` is one record, or a list of records of the same coil (one on
    each source capacitor, say) whose set-ups are combined. The coil's L (H)
    and R (ohm) are known, each with its standard
    uncertainty; R is the coil's resistance at its ringing frequency, not its
    DC value. The circuit fit holds them and fits the source resistance and
    the gain. Returns the set-up file's object (sourceResistance,
    sigmaSourceResistance, gain, sigmaGain, fitQuality, warnings, reference)
    and writes it to `out` when given; pass either to analyse(setup=...).
    Warnings (a reference the model does not describe) are also issued as
    UserWarning. Raises InputError, with nothing written, for a reference
    whose circuit fit is not good or values it cannot take.
    """
    if isinstance(reference, (str, PathLike)):
        references = [str(_fspath(reference))]
    else:
        references = [str(_fspath(r)) for r in reference]
    text = _core._calibrate(references,
                            float(known_inductance), float(known_resistance), float(known_inductance_sigma),
                            float(known_resistance_sigma),
                            "" if out is None else str(_fspath(out)),
                            column="" if column is None else str(column),
                            **_conditions(rate, voltage, voltage_factors, capacitor, discharge_index))
    result = _json.loads(text)
    for message in result["warnings"]:
        _warnings.warn(message, UserWarning, stacklevel=2)
    return result


def analyse_series(records: Iterable[Any], *, rate: float | str | None = None, voltage: float | str | None = None,
                   voltage_factors: Iterable[float] | str | None = None, capacitor: float | str | None = None,
                   discharge_index: int | str | None = None, column: str | int | None = None,
                   min_frequency_shift: float = 0.1, jobs: int | None = None,
                   setup: str | PathLike[str] | Mapping[str, Any] | None = None) -> dict[str, Any]:
    """Analyses records of one coil together, as `coilfit series` does, and returns its JSON as a dict.

    Records are as for analyse(). Rising charging voltages form a ramp
    (ordered by voltage), one voltage a repeat series (in the order given).
    The result has `kind`, `pulses` (per pulse the circuit fit's L, R, Cx with
    sigma, the ringing frequency with sigma, the frequency shift, zFrequency
    and zR against the first pulse, `ear` against the previous one and the
    partial-discharge bursts), `breakdown`, `partialDischarge` and
    `repeatability` (None for a ramp). `min_frequency_shift` is the smallest
    frequency change, in percent, that counts as a breakdown beside 5 sigma;
    the pulses are analysed on `jobs` threads (one per CPU this process may use when None). Raises
    InputError for fewer than 2 records, mixed source capacitors, voltages
    that are neither a ramp nor one voltage, or a record that cannot be read.
    `setup` as for analyse(), for every pulse.
    """
    if isinstance(records, (str, bytes)) or not isinstance(records, Iterable):
        raise TypeError("analyse_series takes an iterable of records, paths or sample arrays")
    text = _core._analyse_series(list(records), column="" if column is None else str(column),
                                 min_frequency_shift=float(min_frequency_shift), jobs=jobs, **_setup(setup),
                                 **_conditions(rate, voltage, voltage_factors, capacitor, discharge_index))
    return _json.loads(text)


def analyse_pair(a: Any, b: Any, *, rate: float | str | None = None, voltage: float | str | None = None,
                 voltage_factors: Iterable[float] | str | None = None, capacitor: float | str | None = None,
                 discharge_index: int | str | None = None, column: str | int | None = None,
                 setup: str | PathLike[str] | Mapping[str, Any] | None = None) -> dict[str, Any]:
    """Analyses two records of one coil, one on each source capacitor, as `coilfit pair` does; returns its JSON.

    Records are as for analyse(); the conditions apply to both. Each record
    is fitted alone, then both together with three coil models (lumped,
    core-loss, skin), the one of least chi^2 + 0.6 k ln N chosen. The result has `records`
    (per record the file, capacitor, ringingFrequency, the chosen model's L
    and R at that frequency with sigma, and `single`: the record's own fit
    with its verdict), `dispersion` (zL, zR of the single fits, the set-up
    they share taken out of the sigma of their difference; detected
    beyond 4, or where a loss model's BIC lies more than 10 below the
    lumped coil's), `model`, `models` (name, bic, parameters) and `dc` (L and R
    at DC as the chosen model extrapolates them). `setup` as for analyse(),
    for the single and the joint fits alike; a result with other than the
    standard set-up names it under `setup`. Raises InputError for two
    records on one capacitor, a record whose own fit is not good, or one
    that cannot be read.
    """
    text = _core._analyse_pair(a, b, column="" if column is None else str(column), **_setup(setup),
                               **_conditions(rate, voltage, voltage_factors, capacitor, discharge_index))
    return _json.loads(text)


def batch_csv(results: Iterable[Analysis | InputError], *, header: bool = True) -> str:
    """The CSV that `coilfit batch` writes, one row per analysis or kept failure, in order.

    Columns are BATCH_COLUMNS; numbers have 17 significant digits, as the
    tool writes them. Without `header`, the rows alone (to append to a table).
    """
    return _core._batch_csv(_natives(results), header)


def lot_counts(results: Iterable[Analysis | InputError]) -> dict[str, int]:
    """The counts of `coilfit batch`'s lot summary over analyses and kept failures.

    records, good_fits, usable_outside_range (outside the measurable range,
    every other check passed), poor_fits (poor, imprecise or outside the
    measurable range with a check failed), without_result, unreadable (the
    failures) and good_circuit_fits;
    counts of parts of a lot add up to those of the whole.
    """
    return _core._lot_counts(_natives(results))


def _pandas(what: str) -> Any:
    try:
        import pandas
    except ImportError as error:
        raise ImportError(f"{what} needs pandas, which is not installed here: apt-get install python3-pandas "
                          f"(Debian), or pip install pandas") from error
    return pandas


def _frame(csv: str, units: str) -> Any:
    import io as _io
    pandas = _pandas("to_frame()")
    if units not in ("si", "engineering"):
        raise ValueError(f"units={units!r}: give 'si' or 'engineering'")
    # Empty fields are missing values, and only they: a file named NA stays a name.
    frame = pandas.read_csv(_io.StringIO(csv), keep_default_na=False, na_values=[""], float_precision="round_trip",
                            dtype={"verdict_check": str, "limits": str, "failed_limits": str, "message": str})
    if units == "engineering":
        for name, (engineering, scale) in _core._engineering_columns.items():
            frame[name] = frame[name] * scale
        frame = frame.rename(columns={name: new for name, (new, _) in _core._engineering_columns.items()})
    return frame


def to_frame(results: Iterable[Analysis | InputError], *, units: str = "si") -> Any:
    """The table that `coilfit batch` writes as a pandas DataFrame, one row per analysis or kept failure.

    Columns are BATCH_COLUMNS, numbers as doubles in SI units, or with
    units="engineering" L and Cx in uH and pF under the names the tool's
    `--units engineering` gives them (L_uH, physical_Cx_pF, ...). Missing
    values are NaN. Needs pandas (Debian's python3-pandas); ImportError says
    so where it is not installed.
    """
    return _frame(batch_csv(results), units)


class Lot(NamedTuple):
    """A lot as `coilfit batch` judges it."""

    records: list[dict[str, Any]]  #: the records of its JSON table, in order (analysis, comparison, lot limits)
    summary: dict[str, Any]  #: its summary: counts, spreads, master, limits and lot limits
    csv: str  #: its CSV table, header included

    def to_frame(self, *, units: str = "si") -> Any:
        """Its CSV table as a pandas DataFrame, as coilfit.to_frame() gives it."""
        return _frame(self.csv, units)


def run_lot(paths: Iterable[str | PathLike[str]], *, master: str | PathLike[str] | None = None,
            limits: str | PathLike[str] | None = None, limit_ear: float | None = None,
            limit_period: float | None = None, limit_L: float | None = None, limit_R: float | None = None,
            ear_periods: float | None = None, lot_limits: bool = False, lot_sigmas: float | None = None,
            robust: str | None = None, tolerance_L: tuple[float | None, float | None] | None = None,
            tolerance_R: tuple[float | None, float | None] | None = None,
            tolerance_Cx: tuple[float | None, float | None] | None = None,
            report: str | PathLike[str] | None = None, exported_verdict: bool = False, jobs: int | None = None,
            rate: float | str | None = None, voltage: float | str | None = None,
            voltage_factors: Iterable[float] | str | None = None, capacitor: float | str | None = None,
            discharge_index: int | str | None = None, column: str | int | None = None) -> Lot:
    """Runs the lot workflow of `coilfit batch` on the record files `paths`, by the same library call.

    Every record is analysed on `jobs` threads (all cores when None) and, with
    a `master` record, compared with it against the limits of the `limits`
    file and the keywords (percent: limit_ear, limit_period, limit_L,
    limit_R; ear_periods); lot_limits=True sets limits of L, R and Cx from the
    lot's good fits (lot_sigmas, robust 'iqr' or 'mad', tolerance_* as
    (lower, upper) in H, ohm, F, either None). The lot is judged by the
    circuit fit, or with exported_verdict=True by the exported analysis. With
    `report`, the HTML lot report is written there. A file that cannot be read
    keeps its input error in its record; a master without a good fit, bad
    settings or a missing condition raise InputError; a report that cannot be
    written raises OutputError. The interpreter is released while the lot runs.
    """
    if isinstance(paths, (str, bytes)) or not isinstance(paths, Iterable):
        raise TypeError("run_lot takes an iterable of record paths")
    table, csv, warnings = _core._run_lot(
        list(paths), master=master, limits=limits, limit_ear=limit_ear, limit_period=limit_period,
        limit_L=limit_L, limit_R=limit_R, ear_periods=ear_periods, lot_limits=lot_limits, lot_sigmas=lot_sigmas,
        robust=robust, tolerance_L=tolerance_L, tolerance_R=tolerance_R, tolerance_Cx=tolerance_Cx, report=report,
        exported_verdict=exported_verdict, jobs=jobs, column="" if column is None else str(column),
        **_conditions(rate, voltage, voltage_factors, capacitor, discharge_index))
    for message in warnings:
        _warnings.warn(message, UserWarning, stacklevel=2)
    document = _json.loads(table)
    return Lot(document["records"], document["summary"], csv)


def _natives(results: Iterable[Analysis | InputError]) -> list[Any]:
    return [item._native if isinstance(item, Analysis) else item for item in results]


def history(db: Any, *, product: str | None = None, lot: str | None = None, station: str | None = None,
            since: str | None = None, until: str | None = None, limits: Any = None, reanalyse: bool = False,
            jobs: int | None = None, as_frame: bool = False, charts: bool = False) -> Any:
    """The results database's history, as `coilfit history DB --json` gives it.

    `db` is an SQLite file or a postgresql:// URI; `product`, `lot` and
    `station` select, `since` and `until` bound the test time (YYYY-MM-DD,
    optionally with THH:MM or THH:MM:SS, UTC; `until` takes in all of its
    day, minute or second). `limits` names frozen limits (`coilfit limits
    freeze`): the charts' centre and sigma then come from their reference lot.
    With `reanalyse`, records stored with their samples are analysed again.

    Returns the records in test order as a list of dicts (each with run, file,
    time, product, lot, station, L, R, Cx, V0, sigmaL, sigmaR, verdict,
    limitsVersion, setup (None where not recorded) and the run rules it
    broke), or with `as_frame` as a pandas DataFrame (pandas must be
    installed); with `charts` instead the whole JSON
    as a dict: runs, records, charts and limits. Raises InputError for bad
    input (a missing database, a newer schema, changed limits, a bound that is
    not a date), OutputError when the database fails while read.
    """
    def text(value: Any, name: str) -> str:
        if value is None:
            return ""
        if not isinstance(value, str):
            raise TypeError(f"{name}: give a str, not {value!r}")
        return value

    import os as _os
    database = _os.fspath(db) if isinstance(db, _os.PathLike) else text(db, "db")
    limits_path = "" if limits is None else (_os.fspath(limits) if isinstance(limits, _os.PathLike)
                                               else text(limits, "limits"))
    result = _json.loads(_core._history_json(database, text(product, "product"), text(lot, "lot"),
                                             text(station, "station"), text(since, "since"), text(until, "until"),
                                             limits_path, bool(reanalyse), jobs))
    if charts:
        return result
    if as_frame:
        import pandas as _pd
        return _pd.DataFrame.from_records(result["records"])
    return result["records"]
