#include "vision/dnn.h"

#include <immintrin.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <variant>

#include "base/memory.h"
#include "vision/models.h"
#include "vision/vision.h"

namespace lb::vision {

namespace {

using LoadedNet = std::variant<std::shared_ptr<Network>, NetError>;

std::map<std::string, LoadedNet>& threadNets() {
    thread_local std::map<std::string, LoadedNet> nets;
    return nets;
}

// Planned for the file's input shape and outputs, or for the passes of `plan` when given.
struct PlannedFor {
    std::vector<int64_t> shape;
    std::vector<std::string> outputs;
};
LoadedNet loadModel(const std::string& model, const PlannedFor* plan) {
    std::optional<ModelEntry> entry = modelEntry(model);
    if (!entry) return NetError{"no model named " + model};
    const std::string path = modelPath(entry->file);
    return plan ? loadNetworkAt(path, plan->shape, plan->outputs, modelPrecision(*entry))
                : loadNetwork(path, {}, modelPrecision(*entry));
}

// Nets loading (or loaded) on helper threads that no thread has taken yet. Kept until the end of
// the process at most: a future of std::async waits for its load when it goes, so no helper
// outlives the state its load uses.
struct Preload {
    std::string model;
    std::future<LoadedNet> net;
};
struct Preloads {
    std::mutex lock;
    std::vector<Preload> pending;
};

Preloads& preloads() {
    static Preloads all;
    return all;
}

std::optional<std::future<LoadedNet>> takePreload(const std::string& model) {
    Preloads& all = preloads();
    std::lock_guard<std::mutex> hold(all.lock);
    for (auto it = all.pending.begin(); it != all.pending.end(); ++it)
        if (it->model == model) {
            std::future<LoadedNet> net = std::move(it->net);
            all.pending.erase(it);
            return net;
        }
    return std::nullopt;
}

// The preloads no thread took, after their loads have ended.
void dropPreloads() {
    std::vector<Preload> pending;
    {
        std::lock_guard<std::mutex> hold(preloads().lock);
        pending.swap(preloads().pending);
    }
    for (Preload& p : pending)
        if (p.net.valid()) p.net.wait();  // a failed load's exception goes with it
}

LoadedNet& threadLoad(const std::string& model) {
    std::map<std::string, LoadedNet>& nets = threadNets();
    auto found = nets.find(model);
    if (found == nets.end()) {
        std::optional<LoadedNet> loaded;
        if (std::optional<std::future<LoadedNet>> preloaded = takePreload(model)) {
            loaded = preloaded->get();  // running out of memory there is thrown here
            if (std::holds_alternative<NetError>(*loaded)) loaded.reset();
        }
        if (!loaded) loaded = loadModel(model, nullptr);
        found = nets.emplace(model, std::move(*loaded)).first;
    }
    return found->second;
}

// The pass's tensors as OpenCV matrices of their shapes.
cv::Mat matrixOf(const std::vector<int64_t>& shape, const float* data, size_t count) {
    std::vector<int> sizes(shape.begin(), shape.end());
    if (sizes.empty()) sizes.push_back(1);
    cv::Mat m(int(sizes.size()), sizes.data(), CV_32F);
    std::memcpy(m.ptr<float>(), data, count * sizeof(float));
    return m;
}

std::vector<cv::Mat> matrices(const std::vector<Tensor>& tensors) {
    std::vector<cv::Mat> out;
    for (const Tensor& t : tensors) out.push_back(matrixOf(t.shape, t.data.data(), t.data.size()));
    return out;
}

// The same from the pass's own buffers: one copy, not two.
std::vector<cv::Mat> matrices(const std::vector<TensorView>& views) {
    std::vector<cv::Mat> out;
    for (const TensorView& v : views) {
        size_t count = 1;
        for (int64_t d : v.shape) count *= size_t(d);
        out.push_back(matrixOf(v.shape, v.data, count));
    }
    return out;
}

uint64_t rotateLeft(uint64_t v, int bits) { return (v << bits) | (v >> (64 - bits)); }

}  // namespace

Network* threadNetwork(const std::string& model) {
    LoadedNet& loaded = threadLoad(model);
    auto* net = std::get_if<std::shared_ptr<Network>>(&loaded);
    return net ? net->get() : nullptr;
}

void preloadNetwork(const std::string& model, const std::vector<int64_t>& inputShape, const std::vector<std::string>& outputs) {
    if (threadNets().count(model)) return;
    // Under a bound on the address space, two threads planning at once could together pass the
    // headroom each of them checked, and oneDNN's code generator crashes where it runs out: loads
    // stay one at a time there.
    if (lb::addressSpaceBounded()) return;
    // oneDNN's global state is made here, before the preloads' own: it is still there when they go
    // at the end of the process.
    (void)defaultPrecision();
    Preloads& all = preloads();
    std::lock_guard<std::mutex> hold(all.lock);
    if (std::any_of(all.pending.begin(), all.pending.end(), [&](const Preload& p) { return p.model == model; })) return;
    try {
        all.pending.push_back({model, std::async(std::launch::async, [model, plan = PlannedFor{inputShape, outputs}] {
                                   return loadModel(model, &plan);
                               })});
    } catch (const std::system_error&) {
        // No helper thread: the first request loads the model itself.
    }
}

void buildLabTables() {
    static std::once_flag once;
    std::call_once(once, [] {
        cv::Mat pixel(1, 1, CV_32FC3, cv::Scalar::all(0.5)), lab;
        cv::cvtColor(pixel, lab, cv::COLOR_BGR2Lab);
    });
}

cv::Mat labGradient(const cv::Mat& bgr) {
    cv::Mat unit, lab;
    bgr.convertTo(unit, CV_32F, 1.0 / 255);
    buildLabTables();
    cv::cvtColor(unit, lab, cv::COLOR_BGR2Lab);
    cv::GaussianBlur(lab, lab, cv::Size(0, 0), 1.0);
    const int w = bgr.cols, h = bgr.rows;
    cv::Mat gradient(h, w, CV_32F);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const cv::Vec3f gx = (lab.at<cv::Vec3f>(y, std::min(w - 1, x + 1)) - lab.at<cv::Vec3f>(y, std::max(0, x - 1))) * 0.5f;
            const cv::Vec3f gy = (lab.at<cv::Vec3f>(std::min(h - 1, y + 1), x) - lab.at<cv::Vec3f>(std::max(0, y - 1), x)) * 0.5f;
            gradient.at<float>(y, x) = std::sqrt(gx.dot(gx) + gy.dot(gy));
        }
    return gradient;
}

std::string networkError(const std::string& model) {
    LoadedNet& loaded = threadLoad(model);
    auto* error = std::get_if<NetError>(&loaded);
    return error ? error->message : std::string();
}

namespace {

void writeImageTensor(const cv::Mat& picture, double scale, const cv::Scalar& mean, bool swapChannels, float* to) {
    const int h = picture.rows, w = picture.cols;
    for (int c = 0; c < 3; ++c) {
        const int from = swapChannels ? 2 - c : c;
        float* plane = to + size_t(c) * h * w;
        const float m = static_cast<float>(mean[c]), s = static_cast<float>(scale);
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = picture.ptr<uint8_t>(y);
            for (int x = 0; x < w; ++x) plane[size_t(y) * w + x] = (row[x * 3 + from] - m) * s;
        }
    }
}

}  // namespace

Tensor imageTensor(const cv::Mat& picture, double scale, const cv::Scalar& mean, bool swapChannels) {
    Tensor t;
    const int h = picture.rows, w = picture.cols;
    t.shape = {1, 3, h, w};
    t.data.resize(size_t(3) * h * w);
    writeImageTensor(picture, scale, mean, swapChannels, t.data.data());
    return t;
}

std::optional<std::vector<cv::Mat>> runImagePass(Network& net, const cv::Mat& picture, double scale,
                                                 const cv::Scalar& mean, bool swapChannels,
                                                 const std::vector<std::string>& outputs) {
    std::optional<std::vector<cv::Mat>> out;
    runImagePassRead(net, picture, scale, mean, swapChannels, [&](const std::vector<TensorView>& views) { out = matrices(views); },
                     outputs);
    return out;
}

bool runImagePassRead(Network& net, const cv::Mat& picture, double scale, const cv::Scalar& mean, bool swapChannels,
                      const std::function<void(const std::vector<TensorView>&)>& read,
                      const std::vector<std::string>& outputs) {
    if (picture.empty() || picture.type() != CV_8UC3) return false;
    bool enough = false;
    std::optional<NetError> error = runNetworkFilledRead(
        net, {1, 3, picture.rows, picture.cols},
        [&](float* to) { writeImageTensor(picture, scale, mean, swapChannels, to); }, outputs,
        [&](const std::vector<TensorView>& views) {
            enough = views.size() >= outputs.size();
            if (enough) read(views);
        });
    return !error && enough;
}

std::optional<std::vector<cv::Mat>> runPass(Network& net, Tensor input, const std::vector<std::string>& outputs) {
    const std::vector<std::string> inputs = networkInputs(net);
    if (inputs.size() != 1) return std::nullopt;
    std::map<std::string, Tensor> feed;  // moved in: a braced list would copy the tensor
    feed.emplace(inputs[0], std::move(input));
    auto result = runNetwork(net, feed, outputs);
    auto* tensors = std::get_if<std::vector<Tensor>>(&result);
    if (!tensors || tensors->size() < outputs.size()) return std::nullopt;
    return matrices(*tensors);
}

cv::Mat toBgr(const Rgba8& image) {
    cv::Mat rgba(image.height, image.width, CV_8UC4, const_cast<uint8_t*>(image.pixels.data()));
    cv::Mat bgr;
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    return bgr;
}

cv::Mat scaledBgr(const Rgba8& image, int width, int height) {
    if (image.width == width && image.height == height) return toBgr(image);
    if (width >= image.width && height >= image.height && !image.empty()) {
        // Enlarged (a small photo into IS-Net's 1024 look): converted at the photo's size first,
        // then scaled as resize() scales it (bilinear, the same bytes per channel), without a
        // full-size RGBA copy (4 MB of fresh pages at 1024).
        cv::Mat bgr;
        cv::resize(toBgr(image), bgr, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
        return bgr;
    }
    return toBgr(resize(image, width, height, Interpolation::medium));
}

namespace {

// Where a letterbox puts a picture: its scale, its scaled size and the input around it.
struct LetterboxFit {
    double scale = 1;
    int width = 1, height = 1;
    cv::Size input;
};

LetterboxFit letterboxFit(int width, int height, int size, int multiple, int margin) {
    LetterboxFit fit;
    fit.scale = std::min(static_cast<double>(size) / width, static_cast<double>(size) / height);
    fit.width = std::max(1, std::min(size, static_cast<int>(std::lround(width * fit.scale))));
    fit.height = std::max(1, std::min(size, static_cast<int>(std::lround(height * fit.scale))));
    auto side = [&](int used) {
        return multiple > 0 ? std::min(size, (used + std::max(margin, 0) + multiple - 1) / multiple * multiple) : size;
    };
    fit.input = cv::Size(side(fit.width), side(fit.height));
    return fit;
}

}  // namespace

cv::Size letterboxInputSize(int width, int height, const PassInput& input) {
    return letterboxFit(width, height, input.size, input.multiple, input.margin).input;
}

Letterbox letterbox(const Rgba8& image, int size, const cv::Scalar& pad, int multiple, int margin) {
    const LetterboxFit fit = letterboxFit(image.width, image.height, size, multiple, margin);
    Letterbox out;
    out.scale = fit.scale;
    out.input = cv::Mat(fit.input, CV_8UC3, pad);
    scaledBgr(image, fit.width, fit.height).copyTo(out.input(cv::Rect(0, 0, fit.width, fit.height)));
    return out;
}

namespace {

constexpr uint64_t kHash1 = 0x9E3779B185EBCA87ull, kHash2 = 0xC2B2AE3D27D4EB4Full, kHash3 = 0x165667B19E3779F9ull;

// Four independent lanes of 64-bit multiply-rotate rounds over 32-byte blocks.
uint64_t blocksScalar(const uint8_t* p, size_t blocks) {
    uint64_t lane[4] = {kHash1 + kHash2, kHash2, 0, 0 - kHash1};
    for (size_t i = 0; i < blocks * 32; i += 32)
        for (int l = 0; l < 4; ++l) {
            uint64_t v;
            std::memcpy(&v, p + i + 8 * l, 8);
            lane[l] = rotateLeft(lane[l] + v * kHash2, 31) * kHash1;
        }
    return rotateLeft(lane[0], 1) + rotateLeft(lane[1], 7) + rotateLeft(lane[2], 12) + rotateLeft(lane[3], 18);
}

// Sixteen 64-bit lanes, 128 bytes a round: each lane adds its word (halves swapped) and the
// product of its keyed halves, so the pass runs at memory speed rather than at the multiplies'
// latency (a 1620 x 1080 preview: 0.7 ms by the four scalar lanes). The keys move on each round:
// sums alone would not see the blocks' order, and a picture turned upside down (whole blocks to a
// row) would hash as the upright one.
__attribute__((target("avx2"))) uint64_t blocksAvx2(const uint8_t* p, size_t rounds) {
    __m256i acc[4], key[4];
    for (int j = 0; j < 4; ++j) {
        acc[j] = _mm256_set_epi64x(int64_t(kHash1 * uint64_t(4 * j + 1)), int64_t(kHash2 * uint64_t(4 * j + 2)),
                                   int64_t(kHash3 * uint64_t(4 * j + 3)), int64_t(kHash1 ^ uint64_t(4 * j + 4)));
        key[j] = _mm256_set_epi64x(int64_t(rotateLeft(kHash2, 4 * j + 5)), int64_t(rotateLeft(kHash3, 4 * j + 11)),
                                   int64_t(rotateLeft(kHash1, 4 * j + 17)), int64_t(rotateLeft(kHash2 ^ kHash3, 4 * j + 23)));
    }
    const __m256i step = _mm256_set1_epi64x(int64_t(kHash3));
    for (size_t r = 0; r < rounds; ++r, p += 128)
        for (int j = 0; j < 4; ++j) {
            const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * j));
            const __m256i k = _mm256_xor_si256(d, key[j]);
            const __m256i product = _mm256_mul_epu32(k, _mm256_srli_epi64(k, 32));
            acc[j] = _mm256_add_epi64(acc[j], _mm256_add_epi64(product, _mm256_shuffle_epi32(d, _MM_SHUFFLE(2, 3, 0, 1))));
            key[j] = _mm256_add_epi64(key[j], step);
        }
    alignas(32) uint64_t lanes[16];
    for (int j = 0; j < 4; ++j) _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4 * j), acc[j]);
    uint64_t h = 0;
    for (int l = 0; l < 16; ++l) h = rotateLeft(h + lanes[l] * kHash2, 27) * kHash1;
    return h;
}

}  // namespace

uint64_t rasterHash(const Rgba8& image) {
    const uint8_t* p = image.pixels.data();
    const size_t n = image.pixels.size();
    static const bool avx2 = __builtin_cpu_supports("avx2");
    size_t i = 0;
    uint64_t h = 0;
    if (avx2) {
        h = blocksAvx2(p, n / 128);
        i = n / 128 * 128;
    } else {
        h = blocksScalar(p, n / 32);
        i = n / 32 * 32;
    }
    // Then the bytes left, the length and the size are mixed in.
    for (; i < n; ++i) h = rotateLeft(h ^ (p[i] * kHash3), 11) * kHash1;
    h ^= uint64_t(n) * kHash3;
    h ^= (uint64_t(uint32_t(image.width)) << 32 | uint32_t(image.height)) * kHash2;
    h ^= h >> 33;
    h *= kHash2;
    h ^= h >> 29;
    h *= kHash3;
    h ^= h >> 32;
    return h;
}

namespace {

// letterbox() and imageTensor(box.input, 1, 0, false) in one pass: the scaled picture goes
// from its RGBA rows into the input's B, G and R planes (`size`, NCHW), the padding around it as
// the pad colour's bytes, the same floats as by way of the BGR matrix.
void letterboxInto(const Rgba8& picture, const cv::Scalar& pad, cv::Size size, float* t) {
    const int w = picture.width, h = picture.height, W = size.width, H = size.height;
    for (int c = 0; c < 3; ++c) {
        float* plane = t + size_t(c) * H * W;
        const float padValue = static_cast<float>(cv::saturate_cast<uint8_t>(pad[c]));
        const int from = 2 - c;  // B, G, R from R, G, B, A
        for (int y = 0; y < H; ++y) {
            float* row = plane + size_t(y) * W;
            int x = 0;
            if (y < h) {
                const uint8_t* src = picture.pixels.data() + size_t(y) * w * 4 + from;
                for (; x < w; ++x) row[x] = src[size_t(x) * 4];
            }
            for (; x < W; ++x) row[x] = padValue;
        }
    }
}

// runPass with the letterboxed picture written straight into the net's input buffer.
std::optional<std::vector<cv::Mat>> letterboxPass(Network& net, const Rgba8& image, const PassInput& input,
                                                  const std::vector<std::string>& outputs, double& scale, cv::Size& size) {
    const LetterboxFit fit = letterboxFit(image.width, image.height, input.size, input.multiple, input.margin);
    scale = fit.scale;
    size = fit.input;
    Rgba8 resized;
    if (image.width != fit.width || image.height != fit.height) resized = resize(image, fit.width, fit.height, Interpolation::medium);
    const Rgba8& picture = resized.empty() ? image : resized;
    std::optional<std::vector<cv::Mat>> out;
    runNetworkFilledRead(net, {1, 3, size.height, size.width}, [&](float* t) { letterboxInto(picture, input.pad, size, t); },
                         outputs, [&](const std::vector<TensorView>& views) {
                             if (views.size() >= outputs.size()) out = matrices(views);
                         });
    return out;
}

// The innermost hold of this thread.
PictureHold*& threadHold() {
    thread_local PictureHold* hold = nullptr;
    return hold;
}

// The serial of the hold on `image`, or 0 when the thread holds another picture or none.
uint64_t holdOf(const Rgba8& image) {
    const PictureHold* hold = threadHold();
    if (hold == nullptr || hold->pixels != image.pixels.data() || hold->width != image.width ||
        hold->height != image.height)
        return 0;
    return hold->serial;
}

// A pass made under a hold is found by that hold only, one made without by the picture's hash.
const NetPass* findPass(std::vector<NetPass>& memo, const Rgba8& image, uint64_t hash, uint64_t hold) {
    for (size_t i = 0; i < memo.size(); ++i) {
        if (memo[i].hold != hold || (hold == 0 && memo[i].hash != hash) || memo[i].width != image.width ||
            memo[i].height != image.height)
            continue;
        std::rotate(memo.begin(), memo.begin() + long(i), memo.begin() + long(i) + 1);
        return &memo.front();
    }
    return nullptr;
}

// The pass goes in front of the others. Its outputs are runPass's own matrices, copied out of
// the net's buffers already, and nothing else holds them: no second copy.
const NetPass& keepPass(std::vector<NetPass>& memo, NetPass pass, size_t entries) {
    memo.insert(memo.begin(), std::move(pass));
    if (memo.size() > std::max<size_t>(entries, 1)) memo.resize(std::max<size_t>(entries, 1));
    return memo.front();
}

}  // namespace

std::optional<NetPass> memoisedPass(std::vector<NetPass>& memo, size_t entries, const std::string& model,
                                    const Rgba8& image, const PassInput& input,
                                    const std::vector<std::string>& outputs) {
    const uint64_t hold = holdOf(image);
    const uint64_t hash = hold != 0 ? 0 : rasterHash(image);
    if (const NetPass* seen = findPass(memo, image, hash, hold)) return *seen;
    Network* net = threadNetwork(model);
    if (net == nullptr) return std::nullopt;
    double scale = 1;
    cv::Size size;
    std::optional<std::vector<cv::Mat>> outs = letterboxPass(*net, image, input, outputs, scale, size);
    if (!outs) return std::nullopt;
    NetPass pass;
    pass.hash = hash;
    pass.hold = hold;
    pass.width = image.width;
    pass.height = image.height;
    pass.scale = scale;
    pass.input = size;
    pass.outputs = std::move(*outs);
    if (pass.outputs.size() != outputs.size()) return std::nullopt;
    return keepPass(memo, std::move(pass), entries);
}

PictureHold::PictureHold(const Rgba8& picture)
    : pixels(picture.pixels.data()), width(picture.width), height(picture.height), outer(threadHold()) {
    // Unique in the process, so no pass of an earlier hold (or another thread's) is ever taken
    // for this picture's.
    static std::atomic<uint64_t> serials{0};
    serial = ++serials;
    threadHold() = this;
}

PictureHold::~PictureHold() { threadHold() = outer; }

void releaseThreadNetworks() {
    threadNets().clear();
    dropPreloads();
    releasePassBuffers();
}

void setInferenceTeam(std::function<int()> choose) { setPassTeam(std::move(choose)); }

void setInferenceThreads(int threads) {
    cv::setNumThreads(threads > 0 ? threads : -1);
    setRunnerThreads(threads > 0 ? threads : 0);
}

}  // namespace lb::vision
