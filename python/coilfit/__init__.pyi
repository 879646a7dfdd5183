# Type hints of the coilfit package.
from collections.abc import Iterable, Iterator, Mapping
from os import PathLike
from typing import Any, Literal, NamedTuple, type_check_only

import numpy as np
import numpy.typing as npt

__version__: str
BATCH_COLUMNS: tuple[str, ...]

_Samples = npt.NDArray[np.float64] | Iterable[float]
_Source = Record | str | PathLike[str] | _Samples
_Rate = float | str
_Capacitor = float | str

class InputError(ValueError):
    path: str | None

class OutputError(OSError): ...

class Record:
    @property
    def path(self) -> str: ...
    @property
    def samples(self) -> npt.NDArray[np.float64]: ...
    @property
    def discharge_index(self) -> int | None: ...
    @property
    def rate_code(self) -> int | None: ...
    @property
    def voltage_factors(self) -> tuple[float, float, float] | None: ...
    @property
    def capacitance_code(self) -> int | None: ...
    @property
    def aux_ints(self) -> tuple[int, int, int]: ...
    @property
    def aux_reals(self) -> tuple[float, float, float, float]: ...
    def __len__(self) -> int: ...

class CalcLRResult(NamedTuple):
    V0: float
    L: float
    R: float
    Cx: float
    error: float
    iterations: int
    waveform: npt.NDArray[np.float64]

def calc_l_r(*, dischargeIndex: int, auxInt2: int = 0, auxInt3: int = 0, auxInt4: int = 0, rateCode: int,
             auxReal1: float = 0.0, auxReal2: float = 0.0, auxReal3: float = 0.0, auxReal4: float = 0.0,
             voltageFactor1: float, voltageFactor2: float, voltageFactor3: float, capacitanceCode: int,
             samples: _Samples, sampleCount: int | None = None) -> CalcLRResult: ...

class Fields(Mapping[str, Any]):
    def __getitem__(self, key: str) -> Any: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    def __getattr__(self, name: str) -> Any: ...
    def to_dict(self) -> dict[str, Any]: ...

@type_check_only
class _Verdict(Fields):
    code: str
    check: str | None
    text: str
    usable: bool

@type_check_only
class _Answer(Fields):
    """The coil's L and R by the fit in force, its verdict and whether the values may be used."""
    fit: Literal["circuit", "exported"]
    L: float | None
    sigma_L: float | None
    R: float | None
    sigma_R: float | None
    verdict: str
    usable: bool

@type_check_only
class _CircuitFit(Fields):
    """The circuit fit: L, R, Cx, V0 with sigma_L, sigma_R, sigma_Cx, its status and verdict."""
    L: float | None
    R: float | None
    Cx: float | None
    V0: float | None
    sigma_L: float | None
    sigma_R: float | None
    sigma_Cx: float | None
    fit_quality: float | None
    chi_square: float | None
    degrees_of_freedom: int | None
    reduced_chi_square: float | None
    covariance: Fields | None  # names, matrix
    status: str
    verdict: _Verdict

class Analysis:
    @property
    def file(self) -> str: ...
    @property
    def L(self) -> float: ...
    @property
    def R(self) -> float: ...
    @property
    def V0(self) -> float: ...
    @property
    def Cx(self) -> float: ...
    @property
    def error(self) -> float: ...
    @property
    def iterations(self) -> int: ...
    @property
    def relative_residual(self) -> float: ...
    @property
    def waveform(self) -> npt.NDArray[np.float64]: ...
    @property
    def smoothed(self) -> npt.NDArray[np.float64]: ...
    @property
    def physical_waveform(self) -> npt.NDArray[np.float64]: ...
    @property
    def excluded_spans(self) -> list[tuple[int, int, str]]: ...
    @property
    def sample_count(self) -> int: ...
    @property
    def answer(self) -> _Answer: ...
    @property
    def verdict(self) -> _Verdict: ...
    @property
    def conditions(self) -> Fields: ...
    @property
    def trace(self) -> Fields: ...
    @property
    def physical(self) -> _CircuitFit | None: ...
    def fit_report(self, *, min_correlation: float = 0.1) -> str: ...
    def to_frame(self, *, units: Literal["si", "engineering"] = "si") -> Any: ...
    def to_dict(self) -> dict[str, Any]: ...
    def to_json(self) -> str: ...

def analyse(samples: _Source, *, rate: _Rate | None = None, voltage: float | str | None = None,
            voltage_factors: Iterable[float] | str | None = None, capacitor: _Capacitor | None = None,
            discharge_index: int | str | None = None, column: str | int | None = None,
            name: str = "<array>", setup: str | PathLike[str] | Mapping[str, Any] | None = None,
            model_uncertainty: float | str | None = None) -> Analysis: ...

def calibrate(reference: str | PathLike[str] | Iterable[str | PathLike[str]], *, known_inductance: float,
              known_resistance: float,
              known_inductance_sigma: float = ..., known_resistance_sigma: float = ...,
              out: str | PathLike[str] | None = None, rate: _Rate | None = None,
              voltage: float | str | None = None, voltage_factors: Iterable[float] | str | None = None,
              capacitor: _Capacitor | None = None, discharge_index: int | str | None = None,
              column: str | int | None = None) -> dict[str, Any]: ...

def analyse_many(records: Iterable[_Source], *, jobs: int | None = None,
                 errors: Literal["raise", "keep"] = "raise", rate: _Rate | None = None,
                 voltage: float | str | None = None, voltage_factors: Iterable[float] | str | None = None,
                 capacitor: _Capacitor | None = None, discharge_index: int | str | None = None,
                 column: str | int | None = None, waveforms: bool = True,
                 setup: str | PathLike[str] | Mapping[str, Any] | None = None,
                 model_uncertainty: float | str | None = None) -> list[Analysis | InputError | MemoryError]: ...

def analyse_series(records: Iterable[_Source], *, rate: _Rate | None = None, voltage: float | str | None = None,
                   voltage_factors: Iterable[float] | str | None = None, capacitor: _Capacitor | None = None,
                   discharge_index: int | str | None = None, column: str | int | None = None,
                   min_frequency_shift: float = 0.1, jobs: int | None = None,
                   setup: str | PathLike[str] | Mapping[str, Any] | None = None) -> dict[str, Any]: ...

def analyse_pair(a: _Source, b: _Source, *, rate: _Rate | None = None, voltage: float | str | None = None,
                 voltage_factors: Iterable[float] | str | None = None, capacitor: _Capacitor | None = None,
                 discharge_index: int | str | None = None, column: str | int | None = None,
                 setup: str | PathLike[str] | Mapping[str, Any] | None = None) -> dict[str, Any]: ...

def batch_csv(results: Iterable[Analysis | InputError], *, header: bool = True) -> str: ...

def to_frame(results: Iterable[Analysis | InputError], *, units: Literal["si", "engineering"] = "si") -> Any: ...

def lot_counts(results: Iterable[Analysis | InputError]) -> dict[str, int]: ...

def read_record(path: str | PathLike[str], column: str = "") -> Record: ...

def simulate(*, inductance: float = 100e-6, resistance: float = 0.5, V0: float | None = None,
             load: float = 100e-12, voltage: float | str = 1000.0, capacitor: _Capacitor = 10e-9,
             rate: _Rate = 200e6, count: int = 4000, discharge_index: int = 500, noise: float = 0.0,
             seed: int = 1, quantise: float = 0.0, ideal: bool = False, front_end: float = 0.0,
             out: str | PathLike[str] | None = None, json: bool | None = None) -> Record: ...

class Lot(NamedTuple):
    records: list[dict[str, Any]]
    summary: dict[str, Any]
    csv: str
    def to_frame(self, *, units: Literal["si", "engineering"] = "si") -> Any: ...

def run_lot(paths: Iterable[str | PathLike[str]], *, master: str | PathLike[str] | None = None,
            limits: str | PathLike[str] | None = None, limit_ear: float | None = None,
            limit_period: float | None = None, limit_L: float | None = None, limit_R: float | None = None,
            ear_periods: float | None = None, lot_limits: bool = False, lot_sigmas: float | None = None,
            robust: Literal["iqr", "mad"] | None = None, tolerance_L: tuple[float | None, float | None] | None = None,
            tolerance_R: tuple[float | None, float | None] | None = None,
            tolerance_Cx: tuple[float | None, float | None] | None = None,
            report: str | PathLike[str] | None = None, exported_verdict: bool = False, jobs: int | None = None,
            rate: _Rate | None = None, voltage: float | str | None = None,
            voltage_factors: Iterable[float] | str | None = None, capacitor: _Capacitor | None = None,
            discharge_index: int | str | None = None, column: str | int | None = None) -> Lot: ...

def history(db: str | PathLike[str], *, product: str | None = None, lot: str | None = None,
            station: str | None = None, since: str | None = None, until: str | None = None,
            limits: str | PathLike[str] | None = None, reanalyse: bool = False, jobs: int | None = None,
            as_frame: bool = False, charts: bool = False) -> Any: ...
