"""coilfit.calc_l_r: the exported call, bit for bit that of the shared library."""

import numpy as np
import pytest

import coilfit
from conftest import EXAMPLE, bits, same_bits

EXAMPLE_CALL = dict(dischargeIndex=500, rateCode=5, voltageFactor1=1000.0, voltageFactor2=1.0, voltageFactor3=1.0,
                    capacitanceCode=10)


def example_samples():
    return coilfit.read_record(EXAMPLE).samples


def assert_same_as_c(c_library, call, samples, sampleCount=None):
    ours = coilfit.calc_l_r(**call, samples=samples, sampleCount=sampleCount)
    theirs = c_library.calc_l_r(call["dischargeIndex"], call["rateCode"],
                                (call["voltageFactor1"], call["voltageFactor2"], call["voltageFactor3"]),
                                call["capacitanceCode"], np.array(samples, dtype=np.float64),
                                sampleCount, aux_ints=(call.get("auxInt2", 0), call.get("auxInt3", 0),
                                                       call.get("auxInt4", 0)))
    for name, a, b in zip(coilfit.CalcLRResult._fields, ours, theirs):
        assert same_bits(a, b), (name, a, b)
    assert type(ours.iterations) is int
    return ours


def varied_records():
    """Records that take different paths through the analysis, with their calls."""
    rng = np.random.default_rng(3)
    example = example_samples()
    noisy = coilfit.simulate(inductance=330e-6, resistance=1.2, capacitor=30e-9, rate=50e6, voltage=800,
                             count=3000, discharge_index=200, noise=0.3, seed=4).samples
    return {
        "example": (EXAMPLE_CALL, example, None),
        "30 nF at 50 MHz": (dict(EXAMPLE_CALL, rateCode=3, capacitanceCode=30, dischargeIndex=200,
                                 voltageFactor1=800.0), noisy, None),
        "voltage factors and aux": (dict(EXAMPLE_CALL, voltageFactor1=250.0, voltageFactor2=2.0,
                                         voltageFactor3=2.0, auxInt2=7), example, None),
        "leading samples only": (EXAMPLE_CALL, example, 1500),
        "unknown rate": (dict(EXAMPLE_CALL, rateCode=9), example, None),
        "noise only": (EXAMPLE_CALL, rng.normal(0.0, 1.0, 4000), None),
        "not-a-number sample": (EXAMPLE_CALL, np.where(np.arange(4000) == 900, np.nan, example), None),
        "100 samples": (EXAMPLE_CALL, example[:100], None),
        "empty": (EXAMPLE_CALL, np.zeros(0), None),
        "negative count": (EXAMPLE_CALL, example, -5),
    }


@pytest.mark.parametrize("case", list(varied_records()))
def test_outputs_are_the_bits_of_the_c_function(c_library, case):
    call, samples, count = varied_records()[case]
    result = assert_same_as_c(c_library, call, samples, count)
    assert len(result.waveform) == max(count if count is not None else len(samples), 0)


def test_example_gives_its_known_result():
    result = coilfit.calc_l_r(**EXAMPLE_CALL, samples=example_samples())
    assert result.iterations == 190
    assert abs(result.L - 99.9938e-6) < 1e-10
    assert result.waveform.dtype == np.float64 and result.waveform.shape == (4000,)


def test_any_stride_reads_the_same_samples():
    samples = example_samples()
    expected = coilfit.calc_l_r(**EXAMPLE_CALL, samples=samples)
    reversed_twice = samples[::-1].copy()[::-1]
    every_other = np.repeat(samples, 2)[::2]
    column = np.asfortranarray(np.stack([samples, -samples], axis=1))[:, 0]
    unaligned = np.frombuffer(b"\0" + samples.tobytes(), dtype=np.float64, offset=1)
    as_list = samples.tolist()
    for view in (reversed_twice, every_other, column, unaligned, as_list):
        got = coilfit.calc_l_r(**EXAMPLE_CALL, samples=view)
        assert all(same_bits(a, b) for a, b in zip(got, expected))
    reversed_ = coilfit.calc_l_r(**EXAMPLE_CALL, samples=samples[::-1])
    assert same_bits(reversed_.waveform, coilfit.calc_l_r(**EXAMPLE_CALL, samples=samples[::-1].copy()).waveform)


@pytest.mark.parametrize("samples, error, text", [
    (np.zeros(4000, dtype=np.float32), TypeError, "dtype float32 is not taken; give float64"),
    (np.zeros(4000, dtype=np.int64), TypeError, "dtype int64"),
    (np.zeros(4000, dtype=">f8"), TypeError, "dtype >f8"),
    (np.zeros(4000, dtype=np.complex128), TypeError, "dtype complex128"),
    (np.zeros(4000, dtype=object), TypeError, "dtype object"),
    (np.zeros((2, 2000)), ValueError, "one-dimensional array is needed, not 2-dimensional"),
    (np.float64(3.0), TypeError, "give a float64 numpy array"),
    ("0.1 0.2", TypeError, "give a float64 numpy array"),
    ([0.1, "0.2"], TypeError, "samples[1]: '0.2' is not a number"),
    ([0.1, True], TypeError, "samples[1]: True is not a number"),
])
def test_other_samples_are_refused_clearly(samples, error, text):
    with pytest.raises(error, match=text.replace("[", r"\[").replace("]", r"\]")):
        coilfit.calc_l_r(**EXAMPLE_CALL, samples=samples)


def test_arguments_beyond_the_c_types_are_refused():
    samples = example_samples()
    with pytest.raises(ValueError, match="sampleCount 4001 exceeds the 4000 samples given"):
        coilfit.calc_l_r(**EXAMPLE_CALL, samples=samples, sampleCount=4001)
    with pytest.raises(ValueError, match="dischargeIndex 2147483648 lies outside the 32-bit range"):
        coilfit.calc_l_r(**dict(EXAMPLE_CALL, dischargeIndex=2**31), samples=samples)
    with pytest.raises(TypeError):
        coilfit.calc_l_r(**dict(EXAMPLE_CALL, rateCode=5.0), samples=samples)
    # Truth values are not numbers, as operator.index has it.
    for name in ("rateCode", "dischargeIndex", "capacitanceCode", "voltageFactor1", "auxReal1", "auxInt2"):
        for truth in (True, np.True_):
            with pytest.raises(TypeError, match=name + ": give an? (integer|number), not True"):
                coilfit.calc_l_r(**dict(EXAMPLE_CALL, **{name: truth}), samples=samples)
    with pytest.raises(TypeError, match="sampleCount: give an integer, not True"):
        coilfit.calc_l_r(**EXAMPLE_CALL, samples=samples, sampleCount=True)
    assert bits(coilfit.calc_l_r(**dict(EXAMPLE_CALL, rateCode=np.int32(5)), samples=samples).L) == \
        bits(coilfit.calc_l_r(**EXAMPLE_CALL, samples=samples).L)


def test_oversize_samples_are_refused_before_any_copy():
    # A view of 2^30 samples would take 8 GB as a copy, its waveform as much again.
    huge = np.broadcast_to(0.0, (2**30,))
    with pytest.raises(ValueError, match="sampleCount 1073741824: the call takes at most 8192 samples"):
        coilfit.calc_l_r(**EXAMPLE_CALL, samples=huge)
    with pytest.raises(ValueError, match="sampleCount 8193: the call takes at most 8192"):
        coilfit.calc_l_r(**EXAMPLE_CALL, samples=huge, sampleCount=8193)
    # Above 8192 the call is outside its contract (its buffers hold 8192): refused, not passed on.
    with pytest.raises(ValueError, match="sampleCount 9000: the call takes at most 8192"):
        coilfit.calc_l_r(**EXAMPLE_CALL, samples=np.tile(example_samples(), 3), sampleCount=9000)
    # A count within the limit reads only that many samples of a longer array.
    samples = example_samples()
    longer = np.concatenate([samples, np.full(2**20, np.nan)])
    assert len(coilfit.calc_l_r(**EXAMPLE_CALL, samples=longer, sampleCount=len(samples)).waveform) == len(samples)
    assert bits(coilfit.calc_l_r(**EXAMPLE_CALL, samples=longer, sampleCount=len(samples)).L) == \
        bits(coilfit.calc_l_r(**EXAMPLE_CALL, samples=samples).L)
    assert bits(coilfit.calc_l_r(**dict(EXAMPLE_CALL, dischargeIndex=-2**31), samples=samples).L)
