/* Centroid-linkage hierarchical clustering of vectors, callable from C.
 *
 * The routine keeps only per-node nearest-neighbour candidates and the merge centroids, never an
 * n-by-n distance matrix, and reports every failure as a status; no exception leaves it. It holds
 * no state between calls and is safe to call from any thread.
 *
 * Status, tested in this order:
 *   1    data or out is a null pointer
 *   0    n is 0 (nothing written)
 *   1    dimension is 0
 *   2    n or dimension is 2^31 or more
 *   3    outLength is less than 4 * n - 4
 *   0    n is 1 (nothing written)
 *   0    success: (n - 1) * 4 doubles written
 *   4    working memory could not be allocated
 *   5    a squared distance came out NaN, or another standard exception was raised
 *   255  any other exception
 * On every failure out is left untouched.
 */
#ifndef NORVOX_DIARIZATION_CENTROID_LINKAGE_H
#define NORVOX_DIARIZATION_CENTROID_LINKAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* data: n * dimension doubles, row-major. out: linkage rows (node1 < node2, centroid distance,
 * member count), one per merge in merge order; the cluster made by merge k is node n + k. */
int32_t fastcluster_compute_centroid_linkage(const double* data, size_t n, size_t dimension, double* out,
                                             size_t outLength);

#ifdef __cplusplus
}
#endif

#endif
