// The OpenMP runtime's (libgomp's, as oneDNN's) team size and teams for the runner and its
// kernels, declared here so that no compiler's own omp.h decides which runtime they talk to; and
// bands of rows on a team.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {
void omp_set_num_threads(int threads);
int omp_get_max_threads();
int omp_get_thread_num();
void GOMP_parallel(void (*fn)(void*), void* data, unsigned threads, unsigned flags);
}

namespace lb::vision {

// Rows [0, rows) cut into one band per thread of a team of `threads` (the caller among them), each
// band run as band(first, end) on its thread.
template <class Band>
void onTeamByRows(int64_t rows, int threads, const Band& band) {
    struct Work {
        const Band* band;
        int64_t rows;
        int threads;
        std::atomic<int> finished{0};
    } work{&band, rows, threads};
    GOMP_parallel(
        [](void* data) {
            Work& w = *static_cast<Work*>(data);
            const int64_t t = omp_get_thread_num();
            (*w.band)(w.rows * t / w.threads, w.rows * (t + 1) / w.threads);
            // Fences the team's writes for the caller (libgomp's own barrier is not instrumented).
            w.finished.fetch_add(1, std::memory_order_release);
        },
        &work, unsigned(threads), 0);
    (void)work.finished.load(std::memory_order_acquire);
}

}  // namespace lb::vision
