/*
 * A minimal host in C: reads a record (one sample per line, '#' comments),
 * calls CALC_L_R through the shared library and prints the results.
 *   coilfit_host_example RECORD RATE_CODE CHARGE_VOLTAGE CAPACITOR_CODE DISCHARGE_INDEX
 */
#include <stdio.h>
#include <stdlib.h>

#include "coilfit.h"

enum { Capacity = 8192 };

int main(int argc, char** argv) {
    static double samples[Capacity];
    static double waveform[Capacity];
    char line[256];
    int count = 0;
    double V0, L, R, Cx, error;
    int iterations;
    char* version;
    FILE* in;

    if (argc != 6) {
        fprintf(stderr, "usage: %s RECORD RATE_CODE CHARGE_VOLTAGE CAPACITOR_CODE DISCHARGE_INDEX\n", argv[0]);
        return 2;
    }
    in = fopen(argv[1], "r");
    if (in == NULL) {
        perror(argv[1]);
        return 2;
    }
    while (fgets(line, sizeof line, in) != NULL) {
        char* end;
        double value;
        if (line[0] == '#') continue;
        value = strtod(line, &end);
        if (end == line) continue;
        if (count == Capacity) {
            fprintf(stderr, "%s: more than %d samples\n", argv[1], Capacity);
            fclose(in);
            return 2;
        }
        samples[count++] = value;
    }
    fclose(in);

    CALC_L_R(atoi(argv[5]), 0, 0, 0, atoi(argv[2]), 0.0, 0.0, 0.0, 0.0, strtod(argv[3], NULL), 1.0, 1.0,
             atoi(argv[4]), samples, count, &V0, &L, &R, &Cx, &error, &iterations, waveform);

    version = GetVersionString();
    printf("coilfit %s, %d samples\n", version != NULL ? version : "?", count);
    free(version); /* on Windows: CoTaskMemFree */
    printf("L %.6g uH  R %.6g ohm  V0 %.6g V  Cx %.6g pF  error %.4g V^2  iterations %d\n", L * 1e6, R, V0,
           Cx * 1e12, error, iterations);
    /* An unusable record comes back with no simplex iterations. */
    return iterations > 0 ? 0 : 1;
}
