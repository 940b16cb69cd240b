// Rotary position embedding over a [seq, dim] matrix, one thread per pair of elements. Interleaved
// pairs are (2p, 2p + 1), NeoX pairs (p, p + dim/2). in may equal out.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/platform.h"

namespace quandrel {

// seq <= 0 or dim <= 0 launches nothing. dim is not checked here: an odd dim leaves the last element
// of every row unwritten, and dim = 1 makes an empty grid that the launch check reports.
void launch_rope(const float* in, float* out, int seq, int dim, float theta, int pos_offset,
                 cudaStream_t stream);
void launch_rope_neox(const float* in, float* out, int seq, int dim, float theta, int pos_offset,
                      cudaStream_t stream);
void launch_rope_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int seq, int dim, float theta,
                      int pos_offset, cudaStream_t stream);
void launch_rope_neox_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, int seq, int dim,
                           float theta, int pos_offset, cudaStream_t stream);

// CPU references (angles and rotation in double). k is empty in the result when none was given.
struct rope_result {
  std::vector<float> q;
  std::vector<float> k;
};

void check_rope_args(const std::vector<float>& q, const std::vector<float>* k, int seq, int dim,
                     int pos_offset);
std::vector<float> rope_rotate_reference(const std::vector<float>& x, int seq, int dim, float theta,
                                         int pos_offset);
std::vector<float> rope_neox_rotate_reference(const std::vector<float>& x, int seq, int dim,
                                              float theta, int pos_offset);
rope_result rope_reference(const std::vector<float>& q, const std::vector<float>* k, int seq,
                           int dim, float theta, int pos_offset);
rope_result rope_neox_reference(const std::vector<float>& q, const std::vector<float>* k, int seq,
                                int dim, float theta, int pos_offset);

}  // namespace quandrel
