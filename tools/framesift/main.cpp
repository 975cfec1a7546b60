// framesift: culling measurements for batches of photos, one JSON array line in, one out, until
// standard input ends.
#include "analyze.h"
#include "records.h"
#include "stream.h"
#include "vision/vision.h"

using namespace framesift;

int main() {
    // Three analyses run side by side; each keeps its inference to one thread.
    lb::vision::setInferenceThreads(1);

    LineReader input;  // standard input
    while (std::optional<std::string> line = readLine(input)) {
        const std::string_view text = trimLine(*line);
        if (text.empty()) continue;

        std::optional<std::vector<InputItem>> requests = decodeInputItems(text);
        if (!requests) {
            writeLine("[]");
            continue;
        }
        const std::vector<OutputItem> answers = analyzeBatch(*requests, analyzeOne);
        writeLine(encodeOutputItems(answers).value_or("[]"));
    }
    return 0;
}
