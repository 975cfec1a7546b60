// framesift: culling measurements for batches of photos, one JSON array line in, one out, until
// standard input ends.
#include <malloc.h>

#include <algorithm>

#include "analyze.h"
#include "base/cpus.h"
#include "base/memory.h"
#include "base/output.h"
#include "records.h"
#include "stream.h"
#include "vision/vision.h"

using namespace framesift;

namespace {

// Every analysis allocates and frees decode and net buffers of a few megabytes. glibc would map
// each afresh and hand it back on free, so the kernel faults and zeroes the same pages over and
// over; kept in the heap they are reused (on previews: half the page faults, 3 instead of 5.5 ms
// of kernel time per picture). The peak stays what the largest analyses at once need.
// All in one arena, the main one: a worker's own arena grows by heaps of at most 64 MB, and a
// whole file's buffers (its 10 MB of bytes, the 13 MB raster at the decode scale, the 11 MB
// preview) keep opening another heap and unmapping it once free, which the trim threshold does
// not hold back: 4,500 page faults per file, 8 % of the run on 2 cores. The network runner leaves
// a bound the tool chose alone.
void keepBuffersInHeap() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    lb::chooseMallocArenas(1);
}

}  // namespace

int main(int, char** argv) {
    lb::vision::restartWithSleepingWaits(argv);
    keepBuffersInHeap();

    // Three analyses run side by side; each keeps its inference to one thread, but for a pass
    // that starts while fewer analyses run than could (a batch's last ones): its convolutions
    // then take two threads where that leaves no more threads than CPUs (on 2 CPUs the last
    // analysis of a batch ran alone with the other CPU idle, 1.5-5 % of a batch of 24).
    lb::vision::setInferenceThreads(1);
    lb::vision::setInferenceTeam([cpus = lb::usableCpus()] {
        const int inFlight = analysesInFlight();
        return inFlight < std::min(cpus, kMaxAnalyses) && 2 * inFlight <= cpus ? 2 : 1;
    });

    WorkerPool workers;  // made once; every batch's analyses run on it
    startWorkers(workers);

    // An answer that cannot be written ends the run: nobody would see the ones after it.
    lb::Status answered;
    LineReader input;  // standard input
    while (answered) {
        std::optional<std::string> line = readLine(input);
        if (!line) break;
        const std::string_view text = trimLine(*line);
        if (text.empty()) continue;

        std::optional<std::vector<InputItem>> requests = decodeInputItems(text);
        if (!requests) {
            answered = writeLine("[]");
            continue;
        }
        const std::vector<OutputItem> answers = analyzeBatch(workers, *requests, analyzeOne);
        answered = writeLine(encodeOutputItems(answers).value_or("[]"));
    }

    // End of input or a lost answer: every batch has been answered, no analysis is in flight.
    stopWorkers(workers);
    if (!answered) return 1;
    return lb::closeStdout() ? 0 : 1;
}
