// The OpenMP runtime's (libgomp's, as oneDNN's) team size and teams, for the runner and its
// kernels; declared here so that no compiler's own omp.h decides which runtime they talk to.
#pragma once

extern "C" {
void omp_set_num_threads(int threads);
int omp_get_max_threads();
int omp_get_thread_num();
void GOMP_parallel(void (*fn)(void*), void* data, unsigned threads, unsigned flags);
}
