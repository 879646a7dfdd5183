/*
 * coilfit circuit fit: the complete test circuit (source capacitor, source
 * resistance, coil with its load capacitance, the instrument's front end)
 * fitted to a whole discharge record, with the coil's L and R, their
 * uncertainties and a verdict on whether the fit can be trusted.
 *
 * Plain C (C89), the same on every platform. On 32-bit Windows the functions
 * are in coilfit_circuit.dll, use the stdcall convention and are exported
 * undecorated with ordinals 1 (coilfit_fit_circuit) and 2
 * (coilfit_circuit_status_text); elsewhere they are in libcoilfit_circuit
 * and use the platform's C convention.
 *
 * Units: volts, seconds, samples per second, farads, henries, ohms.
 * Integers are 32-bit signed, doubles IEEE-754 binary64.
 *
 * Both functions may be called from any thread at once; a call keeps its
 * state to itself. On Windows the results do not depend on the caller's
 * floating-point state, which the call gives back as it found it.
 */
#ifndef COILFIT_CIRCUIT_H
#define COILFIT_CIRCUIT_H

#ifndef COILFIT_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define COILFIT_CALL __stdcall
#else
#define COILFIT_CALL
#endif
#endif

/* Windows exports come from the module-definition file, with ordinals. */
#if defined(__GNUC__) && !defined(_WIN32)
#define COILFIT_CIRCUIT_EXPORT __attribute__((visibility("default")))
#else
#define COILFIT_CIRCUIT_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The longest record a call takes, in samples. */
#define COILFIT_CIRCUIT_MAX_SAMPLES 8192

/*
 * One record and the conditions of its test. Set `size` to
 * sizeof(coilfit_circuit_problem); fields are read only.
 */
typedef struct coilfit_circuit_problem {
    unsigned int size;          /* sizeof(coilfit_circuit_problem), for later extension */
    const double* samples;      /* sampleCount voltages (V), equally spaced */
    int sampleCount;            /* 0 to COILFIT_CIRCUIT_MAX_SAMPLES */
    double sampleRate;          /* samples per second */
    double chargeVoltage;       /* V, the declared charge of the source capacitor */
    double sourceCapacitance;   /* F */
    double sourceResistance;    /* ohm; 0: 12 ohm */
    double gain;                /* of the voltage scale, record = gain * coil voltage; 0: 1 */
    double sigmaSourceResistance; /* ohm, one standard deviation of sourceResistance; 0: exact */
    double sigmaGain;           /* one standard deviation of gain; 0: exact */
    int dischargeIndex;         /* declared sample of the switch instant, 1 to sampleCount - 1 */
} coilfit_circuit_problem;

/*
 * What the fit found. Set `size` to sizeof(coilfit_circuit_result) before
 * the call; every other field is written by it.
 *
 * L, R, Cx, V0, the sigmas, correlationLR, fitQuality and ringingFrequency
 * hold values when status is COILFIT_CIRCUIT_FITTED or
 * COILFIT_CIRCUIT_NO_CONVERGENCE, and are 0 otherwise.
 */
typedef struct coilfit_circuit_result {
    unsigned int size;          /* sizeof(coilfit_circuit_result), set by the caller */
    int status;                 /* 0 fitted; see coilfit_circuit_status_text */
    double L;                   /* H, the coil's inductance */
    double R;                   /* ohm, the coil's resistance */
    double Cx;                  /* F, load capacitance across the coil */
    double V0;                  /* V, coil voltage right after the charge sharing */
    double sigmaL, sigmaR, sigmaCx; /* one standard deviation each, the conditions' own sigmas included */
    double correlationLR;       /* of the errors of L and R, -1 to 1 */
    double fitQuality;          /* rms residual over the record's noise: about 1 when the model describes it */
    double ringingFrequency;    /* Hz, damped frequency of the fitted loop */
    int good;                   /* 1 when the circuit verdict is a good fit, else 0 */
    char verdict[32];           /* the verdict's code, e.g. "good-fit", "poor-fit", "no-ringing" */
    char message[256];          /* the verdict's text, UTF-8, always terminated */
} coilfit_circuit_result;

/* Statuses: 0 to 6 come from the fit, the negative ones are refusals of a
 * call before any fit (nothing is read beyond what the refusal names). */
enum coilfit_circuit_status {
    COILFIT_CIRCUIT_FITTED = 0,
    COILFIT_CIRCUIT_INVALID_CONDITIONS = 1,  /* rate, charge, capacitor, resistance, gain or index not usable */
    COILFIT_CIRCUIT_RECORD_TOO_SHORT = 2,    /* too few samples after the switch, or cut off in the first swing */
    COILFIT_CIRCUIT_NO_RINGING = 3,          /* nothing that oscillates */
    COILFIT_CIRCUIT_TOO_FEW_SAMPLES_PER_PERIOD = 4,
    COILFIT_CIRCUIT_NO_CONVERGENCE = 5,      /* the solver stopped at its iteration limit; values are given */
    COILFIT_CIRCUIT_NON_FINITE_RESULT = 6,
    COILFIT_CIRCUIT_NULL_POINTER = -1,       /* problem or result null, or samples null with a count */
    COILFIT_CIRCUIT_UNKNOWN_SIZE = -2,       /* a size field this library does not know */
    COILFIT_CIRCUIT_NEGATIVE_COUNT = -3,
    COILFIT_CIRCUIT_TOO_MANY_SAMPLES = -4,   /* more than COILFIT_CIRCUIT_MAX_SAMPLES */
    COILFIT_CIRCUIT_OUT_OF_MEMORY = -5       /* working storage not available (not on Windows, see below) */
};

/*
 * coilfit_fit_circuit: fits the circuit to the record of `problem` into
 * `result` and returns result->status.
 *
 * A null `result`, or one whose size this library does not know, is refused
 * without writing anything to it. Any other refusal writes the status, 0 in
 * every value, the refusal's code to `verdict` and why to `message`. Only
 * problem->size is read of a problem whose size is unknown, and only
 * sampleCount samples of a record.
 *
 * The verdict is the one the coilfit tool gives the same record. Where the
 * conditions are those of the exported analysis (a rate of 10, 20, 50, 100
 * or 200 MHz, a source capacitor of 10 nF or 30 nF, a whole charging
 * voltage), that analysis runs first, as in the tool, to give the fit its
 * fallback start and the record's onset.
 *
 * sourceResistance, gain and their sigmas are the test set-up, as the tool's
 * --source-resistance R,SIGMA and --gain G,SIGMA give it: both enter the
 * circuit model (the samples are used as they are), and their sigmas are
 * carried through the model into sigmaL, sigmaR, sigmaCx and correlationLR,
 * so a call gives the tool's values for the same set-up.
 *
 * On Windows the DLL is built without C++ exceptions: should the fit's
 * working storage (a few MB at most) not be available, the process ends;
 * elsewhere the call returns COILFIT_CIRCUIT_OUT_OF_MEMORY.
 */
COILFIT_CIRCUIT_EXPORT int COILFIT_CALL coilfit_fit_circuit(const coilfit_circuit_problem* problem,
                                                            coilfit_circuit_result* result);

/*
 * coilfit_circuit_status_text: the stable code of a status ("fitted",
 * "no-ringing", "null-pointer", ...), "unknown-status" for a number that is
 * none. A static string, never null.
 */
COILFIT_CIRCUIT_EXPORT const char* COILFIT_CALL coilfit_circuit_status_text(int status);

#ifdef __cplusplus
}
#endif

#endif /* COILFIT_CIRCUIT_H */
