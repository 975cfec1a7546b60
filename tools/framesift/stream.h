// The line protocol: reading batches from standard input, analysing a batch three requests at a
// time, and writing one flushed answer line per batch.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "records.h"

namespace framesift {

// At most this many analyses run at once, whatever the batch size: each holds a 2048-pixel
// preview and runs up to three vision requests.
constexpr int kMaxAnalyses = 3;

// The longest request line read; the bytes of a longer one are skipped up to its line feed.
constexpr size_t kMaxLineBytes = 16 << 20;

struct LineReader {
    int fd = 0;  // standard input unless told otherwise
    std::string buffer;  // bytes read but not yet returned, from `start` on
    size_t start = 0;
    size_t scanned = 0;  // bytes after `start` already known to hold no line feed
    bool ended = false;
    bool skipping = false;  // inside a line longer than kMaxLineBytes
};

// The next line without its line feed (and a carriage return before it), invalid UTF-8 replaced
// by U+FFFD. A last line without a line feed is still a line; none at the end of input. A line
// longer than kMaxLineBytes comes back as one U+FFFD: no batch, so it is answered "[]".
std::optional<std::string> readLine(LineReader& reader);

// Ill-formed UTF-8 sequences replaced by U+FFFD, one per maximal invalid subpart.
std::string repairUtf8(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

// Unicode white space and line breaks removed from both ends (text must be valid UTF-8).
std::string_view trimLine(std::string_view text);

// Worker threads that live for the whole run and take queued tasks in order. They outlive the
// batches because the vision services keep their loaded models per thread.
struct WorkerPool {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::vector<std::thread> threads;
};

void startWorkers(WorkerPool& pool, int threads = kMaxAnalyses);
// Lets the threads finish and joins them; the queue must be empty.
void stopWorkers(WorkerPool& pool);

using AnalyzeFunction = std::function<OutputItem(const InputItem&)>;

// Analyses admitted and not yet done, of every batch (one at a time).
int analysesInFlight();

// Analyses every request of the batch on the pool, at most kMaxAnalyses at once, and returns the
// answers in request order, whatever the order in which they finish.
std::vector<OutputItem> analyzeBatch(WorkerPool& pool, const std::vector<InputItem>& requests,
                                     const AnalyzeFunction& analyze);

// The text and a line feed on standard output, flushed so the application sees it at once; an
// error when the line could not be written (the answer is lost: the run must end).
lb::Status writeLine(std::string_view text);

}  // namespace framesift
