#include "stream.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>

#include "analyze.h"
#include "base/output.h"

namespace framesift {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 with *bad set to the length
// of its maximal invalid subpart (at least 1).
size_t utf8SequenceLength(std::string_view s, size_t* bad) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        *bad = 1;
        return 0;
    }
    for (size_t i = 1; i <= need; ++i) {
        const unsigned char b = i < s.size() ? byte(i) : 0;
        const bool fits = i < s.size() && (i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF));
        if (!fits) {
            *bad = i;
            return 0;
        }
    }
    return need + 1;
}

// Code point of the well-formed sequence at the start of `s`.
uint32_t decodeCodePoint(std::string_view s, size_t length) {
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
    if (length == 1) return byte(0);
    uint32_t cp = byte(0) & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
    return cp;
}

// The white-space and newline set: separators (Zs, Zl, Zp), tab, LF to CR and NEL.
bool isSpaceOrNewline(uint32_t cp) {
    if (cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0) return true;
    if (cp < 0x1680) return false;
    return cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string repairUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        const size_t length = utf8SequenceLength(bytes.substr(i), &bad);
        if (length > 0) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t bad = 0;
        const size_t length = utf8SequenceLength(bytes.substr(i), &bad);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string_view trimLine(std::string_view text) {
    // Leading code points.
    while (!text.empty()) {
        size_t bad = 0;
        const size_t length = utf8SequenceLength(text, &bad);
        if (length == 0 || !isSpaceOrNewline(decodeCodePoint(text, length))) break;
        text.remove_prefix(length);
    }
    // Trailing code points: step back to the start of the last sequence.
    while (!text.empty()) {
        size_t begin = text.size() - 1;
        while (begin > 0 && text.size() - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
            --begin;
        std::string_view last = text.substr(begin);
        size_t bad = 0;
        const size_t length = utf8SequenceLength(last, &bad);
        if (length != last.size() || !isSpaceOrNewline(decodeCodePoint(last, length))) break;
        text.remove_suffix(length);
    }
    return text;
}

std::optional<std::string> readLine(LineReader& reader) {
    static const std::string kOverlong = "\xEF\xBF\xBD";
    for (;;) {
        const size_t lineFeed = reader.buffer.find('\n', reader.start + reader.scanned);
        if (lineFeed != std::string::npos) {
            std::string_view line(reader.buffer.data() + reader.start, lineFeed - reader.start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            std::string text = reader.skipping ? kOverlong : repairUtf8(line);
            reader.skipping = false;
            reader.start = lineFeed + 1;
            reader.scanned = 0;
            return text;
        }
        reader.scanned = reader.buffer.size() - reader.start;
        if (reader.ended) {
            if (reader.start == reader.buffer.size() && !reader.skipping) return std::nullopt;
            std::string text =
                reader.skipping ? kOverlong : repairUtf8(std::string_view(reader.buffer).substr(reader.start));
            reader.skipping = false;
            reader.buffer.clear();
            reader.start = reader.scanned = 0;
            return text;
        }
        // Drop the lines already returned before the buffer grows.
        if (reader.start > 0) {
            reader.buffer.erase(0, reader.start);
            reader.start = 0;
        }
        // A line that has outgrown the bound is not kept: its bytes go until its line feed.
        if (reader.buffer.size() > kMaxLineBytes) {
            reader.skipping = true;
            reader.buffer.clear();
            reader.scanned = 0;
        }
        char chunk[65536];
        const ssize_t n = ::read(reader.fd, chunk, sizeof chunk);
        if (n > 0) {
            reader.buffer.append(chunk, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            reader.ended = true;  // end of input, or a read error that ends it all the same
        }
    }
}

void startWorkers(WorkerPool& pool, int threads) {
    const auto run = [&pool] {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(pool.lock);
                pool.wake.wait(lock, [&] { return pool.stopping || !pool.tasks.empty(); });
                if (pool.tasks.empty()) return;
                task = std::move(pool.tasks.front());
                pool.tasks.pop_front();
            }
            task();
        }
    };
    for (int t = 0; t < threads; ++t) {
        try {
            pool.threads.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones running take the whole queue
        }
    }
}

void stopWorkers(WorkerPool& pool) {
    {
        std::lock_guard lock(pool.lock);
        pool.stopping = true;
    }
    pool.wake.notify_all();
    for (std::thread& thread : pool.threads) thread.join();
    pool.threads.clear();
}

namespace {

std::atomic<int> running{0};  // analyses between their admission and its release

// Raised once per queued request, lowered by each task once its answer is stored.
struct BatchGroup {
    std::mutex lock;
    std::condition_variable done;
    size_t pending = 0;
};

}  // namespace

int analysesInFlight() { return running.load(); }

std::vector<OutputItem> analyzeBatch(WorkerPool& pool, const std::vector<InputItem>& requests,
                                     const AnalyzeFunction& analyze) {
    const size_t count = requests.size();
    std::vector<std::optional<OutputItem>> slots(count);
    std::mutex slotLock;  // guards `slots`, held only to store one answer
    std::counting_semaphore<kMaxAnalyses> admission(kMaxAnalyses);
    BatchGroup group;

    const auto task = [&](size_t index) {
        admission.acquire();
        ++running;
        OutputItem answer;
        try {
            answer = analyze(requests[index]);
        } catch (...) {
            // An analysis that throws (out of memory) answers like an unreadable file.
            answer = fallbackAnswer(requests[index].id);
        }
        --running;
        admission.release();
        {
            std::lock_guard lock(slotLock);
            slots[index] = std::move(answer);
        }
        // Notified under the lock, so the reader cannot drop the group while it is still in use.
        std::lock_guard lock(group.lock);
        if (--group.pending == 0) group.done.notify_all();
    };

    if (pool.threads.empty()) {
        // No worker could be started: the reader analyses the batch itself.
        group.pending = count;
        for (size_t i = 0; i < count; ++i) task(i);
    } else {
        for (size_t i = 0; i < count; ++i) {
            {
                std::lock_guard lock(group.lock);
                ++group.pending;
            }
            {
                std::lock_guard lock(pool.lock);
                pool.tasks.emplace_back([&task, i] { task(i); });
            }
            pool.wake.notify_one();
        }
        std::unique_lock lock(group.lock);
        group.done.wait(lock, [&] { return group.pending == 0; });
    }

    // Every answer is stored once the group is back at zero.
    std::vector<OutputItem> answers;
    answers.reserve(count);
    for (std::optional<OutputItem>& slot : slots)
        if (slot) answers.push_back(std::move(*slot));
    return answers;
}

lb::Status writeLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    return lb::writeStdout(line);
}

}  // namespace framesift
