// framesift: culling measurements for batches of photos, one JSON array line in, one out, until
// standard input ends.
#include <malloc.h>

#include "analyze.h"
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
void keepBuffersInHeap() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
}

}  // namespace

int main(int, char** argv) {
    lb::vision::restartWithSleepingWaits(argv);
    keepBuffersInHeap();

    // Three analyses run side by side; each keeps its inference to one thread.
    lb::vision::setInferenceThreads(1);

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
