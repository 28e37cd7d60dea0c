#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

// Small embeddings with known geometry for the speaker tests.
namespace diarizationtest {

// The unit vector along axis `axis` of a `size`-value embedding.
inline std::vector<float> basis(std::size_t axis, std::size_t size = 256) {
    std::vector<float> v(size, 0.0f);
    v[axis] = 1.0f;
    return v;
}

// A unit vector at cosine `cosine` to basis(0) in the plane of axes 0 and 1, so its distance to
// basis(0) is 1 - cosine.
inline std::vector<float> atCosine(float cosine, std::size_t size = 256) {
    std::vector<float> v(size, 0.0f);
    v[0] = cosine;
    v[1] = std::sqrt(1.0f - cosine * cosine);
    return v;
}

} // namespace diarizationtest
