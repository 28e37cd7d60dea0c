/* The centroid-linkage interface compiles as C and links from a C program. */
#include "Norvox/Diarization/CentroidLinkage.h"

#include <math.h>
#include <stdio.h>

/* Checks carry on after a failure and add to this counter, so one run reports every mismatch; main
   turns it into the exit code. */
static int failures = 0;

static void expectStatus(const char* what, int32_t actual, int32_t expected) {
    if (actual != expected) {
        fprintf(stderr, "%s: status %d, expected %d\n", what, (int)actual, (int)expected);
        ++failures;
    }
}

int main(void) {
    const double points[4] = {0.0, 1.0, 3.0, 4.0};
    double out[12] = {0};
    /* Each merge takes four values: two cluster ids, their distance and the new size. Points 0 and
       1 form cluster 4 with centroid 0.5, points 3 and 4 form cluster 5 with centroid 3.5, and
       these join at distance 3. */
    const double expected[12] = {0, 1, 1, 2, 2, 3, 1, 2, 4, 5, 3, 4};
    /* No linkage contains -1, so any write shows. */
    double untouched[12] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const double withNaN[4] = {0.0, NAN, 3.0, 4.0};
    int i;

    expectStatus("null data", fastcluster_compute_centroid_linkage(NULL, 0, 0, out, 12), 1);
    expectStatus("null out", fastcluster_compute_centroid_linkage(points, 4, 1, NULL, 12), 1);
    expectStatus("no rows", fastcluster_compute_centroid_linkage(points, 0, 0, out, 0), 0);
    expectStatus("no dimension", fastcluster_compute_centroid_linkage(points, 2, 0, out, 12), 1);
    /* The array holds only four values, so this must be refused before any row is read. */
    expectStatus("too many rows", fastcluster_compute_centroid_linkage(points, (size_t)1 << 31, 1, out, 12), 2);
    /* Three rows need two merges, or 8 values. */
    expectStatus("short output", fastcluster_compute_centroid_linkage(points, 3, 1, out, 7), 3);
    expectStatus("one row", fastcluster_compute_centroid_linkage(points, 1, 1, out, 0), 0);

    expectStatus("NaN", fastcluster_compute_centroid_linkage(withNaN, 4, 1, untouched, 12), 5);
    for (i = 0; i < 12; ++i)
        if (untouched[i] != -1) {
            fprintf(stderr, "output written on failure at %d\n", i);
            ++failures;
        }

    expectStatus("four points", fastcluster_compute_centroid_linkage(points, 4, 1, out, 12), 0);
    for (i = 0; i < 12; ++i)
        if (out[i] != expected[i]) {
            fprintf(stderr, "linkage[%d] = %g, expected %g\n", i, out[i], expected[i]);
            ++failures;
        }
    return failures == 0 ? 0 : 1;
}
