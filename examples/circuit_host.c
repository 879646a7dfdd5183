/*
 * The circuit fit from a C host, through libcoilfit_circuit or
 * coilfit_circuit.dll: reads a record (one sample per line, '#' comments)
 * and prints the coil's L and R with their sigma and the verdict.
 *   coilfit_circuit_host RECORD RATE_HZ CHARGE_V SOURCE_F DISCHARGE_INDEX
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "coilfit_circuit.h"

static double samples[COILFIT_CIRCUIT_MAX_SAMPLES];

int main(int argc, char** argv) {
    coilfit_circuit_problem problem;
    coilfit_circuit_result result;
    char line[256];
    int count = 0;
    FILE* in = argc == 6 ? fopen(argv[1], "r") : NULL;
    if (in == NULL) {
        fprintf(stderr, "usage: %s RECORD RATE_HZ CHARGE_V SOURCE_F DISCHARGE_INDEX\n", argv[0]);
        return 2;
    }
    while (count < COILFIT_CIRCUIT_MAX_SAMPLES && fgets(line, sizeof line, in) != NULL) {
        char* end;
        double value = strtod(line, &end);
        if (line[0] != '#' && end != line) samples[count++] = value;
    }
    fclose(in);

    memset(&problem, 0, sizeof problem); /* 0: a 12 ohm source, unit gain, exact conditions */
    problem.size = sizeof problem;
    problem.samples = samples;
    problem.sampleCount = count;
    problem.sampleRate = strtod(argv[2], NULL);
    problem.chargeVoltage = strtod(argv[3], NULL);
    problem.sourceCapacitance = strtod(argv[4], NULL);
    problem.dischargeIndex = atoi(argv[5]);
    result.size = sizeof result;
    if (coilfit_fit_circuit(&problem, &result) == COILFIT_CIRCUIT_FITTED)
        printf("L %.4f +- %.4f uH\nR %.4f +- %.4f ohm\n", result.L * 1e6, result.sigmaL * 1e6, result.R, result.sigmaR);
    printf("%s: %s\n", result.verdict, result.message);
    return result.good ? 0 : 1;
}
