/*
 * coilfit: evaluation of one capacitor-discharge test of a coil.
 *
 * A source capacitor Cs (10 nF or 30 nF), charged to a known voltage, is
 * switched onto the coil through a source resistance of 12 ohm; the voltage
 * at the coil terminals rings down. CALC_L_R conditions the sampled record,
 * fits a series R-L-C discharge model to it and returns the coil's
 * inductance L and resistance R, the initial voltage V0 of the oscillation,
 * the load capacitance Cx, the fit residual, the simplex iterations and the
 * fitted waveform.
 *
 * Units at this boundary: volts, seconds, samples per second, farads,
 * henries, ohms. Integers are 32-bit signed, doubles IEEE-754 binary64.
 *
 * On 32-bit Windows the functions use the stdcall convention and are
 * exported undecorated with ordinals 1 (CALC_L_R), 2 (GetVersionString) and
 * 3 (Test). Elsewhere they use the platform's default C convention.
 *
 * Every function may be called from any thread; each CALC_L_R call works in
 * storage of its own, so concurrent calls are independent. Finished working
 * storage is kept for later calls (up to 32 blocks of about 1.3 MB, one per
 * call that ran at the same time) and released when the library is unloaded.
 */
#ifndef COILFIT_H
#define COILFIT_H

#if defined(_WIN32) && !defined(_WIN64)
#define COILFIT_CALL __stdcall
#else
#define COILFIT_CALL
#endif

/* Windows exports come from the module-definition file, with ordinals. */
#if defined(_WIN32)
#define COILFIT_EXPORT
#elif defined(__GNUC__)
#define COILFIT_EXPORT __attribute__((visibility("default")))
#else
#define COILFIT_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * CALC_L_R: analyse one discharge record.
 *
 *  dischargeIndex   sample index at which the modelled discharge starts; the
 *                   model waveform is 0 before it.
 *  auxInt2..4       accepted; no effect on any output.
 *  rateCode         sampling rate: 1 = 10 MHz, 2 = 20 MHz, 3 = 50 MHz,
 *                   4 = 100 MHz, 5 = 200 MHz; any other value is unusable.
 *  auxReal1..4      accepted; no effect on any output.
 *  voltageFactor1..3  their product, rounded half away from zero to whole
 *                   volts, is the nominal charging voltage (V). A product
 *                   that is not positive, not a number or beyond the 32-bit
 *                   range is unusable.
 *  capacitanceCode  source capacitor: exactly 10 selects 10 nF, every other
 *                   value 30 nF.
 *  samples          the record, sampleCount voltages (V) equally spaced at
 *                   the sampling rate; only read. A null pointer is read as
 *                   an empty record.
 *  sampleCount      number of samples, at most 8192; a larger count is
 *                   analysed as an empty record (nothing past 8192 is read).
 *
 * Outputs (each written unconditionally; a null pointer is skipped):
 *  outV0            initial voltage of the oscillation at dischargeIndex (V).
 *  outL             coil inductance (H).
 *  outR             coil resistance (ohm).
 *  outCx            load capacitance from charge sharing (F):
 *                   (chargeVoltage - V0) * Cs / V0.
 *  outError         weighted mean squared difference between the smoothed
 *                   record and the model over the fit window (V^2).
 *  outIterations    simplex iterations used (1..500).
 *  outWaveform      room for sampleCount doubles: the fitted model voltage,
 *                   one value per sample index (V). Nothing is written when
 *                   sampleCount <= 0.
 *
 * There is no status result. An unusable record is recognised from the
 * outputs: the search then refuses its inputs and returns outIterations 0
 * and outError 0.0, with outV0, outL, outR at -1.0 (or at the earlier
 * estimate that was reached), outCx 0.0, and an all-zero waveform. Unusable
 * are: fewer than 101 samples, an unknown rate code, a charging voltage that
 * is not positive, no pulse onset found (the record never rises to a tenth
 * of the charging voltage, or is above it from its first sample), a
 * discharge index outside the record or after the start of the fit window,
 * and a fit window (from a quarter of the way up the pulse to the lowest
 * point after its first peak) of fewer than 101 samples. A pulse that never
 * swings below zero still has such a lowest point, the trough, and may be
 * fitted: the outputs do not say whether the fit describes the record.
 *
 * If the working storage (about 1.3 MB) cannot be allocated, nothing is
 * written and the call returns; a call that finds finished storage kept by
 * an earlier one allocates nothing.
 */
COILFIT_EXPORT void COILFIT_CALL CALC_L_R(int dischargeIndex, int auxInt2, int auxInt3, int auxInt4,
                                          int rateCode, double auxReal1, double auxReal2, double auxReal3,
                                          double auxReal4, double voltageFactor1, double voltageFactor2,
                                          double voltageFactor3, int capacitanceCode, const double* samples,
                                          int sampleCount, double* outV0, double* outL, double* outR,
                                          double* outCx, double* outError, int* outIterations,
                                          double* outWaveform);

/*
 * GetVersionString: the library's file version as "major.minor.patch.build"
 * ("1.2.0.0"), zero-terminated, in a new block on every call that the caller
 * owns. On Windows the text is read from the DLL's version resource and the
 * block comes from the COM task allocator: release it with CoTaskMemFree.
 * Elsewhere release it with free(). Returns a null pointer if the version
 * cannot be read or the block cannot be allocated.
 */
COILFIT_EXPORT char* COILFIT_CALL GetVersionString(void);

/*
 * Test: a + b with 32-bit two's-complement wrap-around, so that a host can
 * check that the library is loaded and callable (2147483647 + 1 gives
 * -2147483648).
 */
COILFIT_EXPORT int COILFIT_CALL Test(int a, int b);

#ifdef __cplusplus
}
#endif

#endif /* COILFIT_H */
