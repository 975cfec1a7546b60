/*
 * Reads an ONNX file into a Graph of nodes and named constants, and evaluates single nodes whose
 * inputs are constants. importGraph maps the file, walks its wire format, leaves float tensors
 * used purely as convolution weights in the mapping and turns the other initializers into vectors;
 * it then folds batch normalizations and gives back what no node reads. A Constant thus holds
 * ints, floats or a pointer into the mapping, which g.file keeps alive until dropFloats finds no
 * pointer left. Import errors are thrown as PlanFailure, while foldNode answers none.
 */
#include "vision/net_graph.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <set>

namespace lb::vision::graph {

[[noreturn]] void fail(const std::string& message) { throw PlanFailure{message}; }

// No dimensions give 1, so a scalar counts as one element; a zero dimension gives 0.
int64_t product(const Dims& d) { return std::accumulate(d.begin(), d.end(), int64_t(1), std::multiplies<>()); }

double Constant::at(size_t k) const {
    if (isInt) return double(i[k]);
    if (!bytes) return double(f[k]);
    // The bytes lie wherever the protobuf put them, with no alignment for float, so they are
    // copied out instead of being read through a float pointer.
    float v;
    std::memcpy(&v, bytes + k * sizeof(float), sizeof(float));
    return double(v);
}

// `to` needs room for size() floats. bytes is asked first, so whoever fills f for a constant that
// was in the file must also clear bytes.
void Constant::copyFloats(float* to) const {
    if (bytes) std::memcpy(to, bytes, size() * sizeof(float));
    else std::copy(f.begin(), f.end(), to);
}

// The range is rounded inwards to whole 2 MiB pages, so memory beside the buffer is not touched: 6
// MiB starting at 3 MiB advises 4 to 8 MiB, and a buffer without a whole huge page is left as it
// is. The result is ignored, since this is only advice.
void adviseHugePages(void* p, size_t bytes) {
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) / kHuge * kHuge;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) / kHuge * kHuge;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Closing the descriptor does not end other mappings made from it, so the parts handed out by
// mapOnTheirOwn outlive the graph's file.
MappedFile::~MappedFile() {
    if (base) ::munmap(base, size);
    if (fd >= 0) ::close(fd);
}

// A second mapping of just the pages around one constant, for a reader that must keep the weights
// after the graph has let go of the file. The returned pointer shows the first weight but owns the
// whole mapping. Null when the constant is not in the file or the mapping fails.
std::shared_ptr<const unsigned char> mapOnTheirOwn(const Graph& g, const Constant& c) {
    if (!g.file || g.file->fd < 0 || !c.bytes) return nullptr;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t offset = size_t(c.bytes - static_cast<const unsigned char*>(g.file->base));
    // mmap wants a page-aligned offset, so the mapping starts earlier and the pointer is moved on
    // by the difference. With 4096-byte pages, 1600 bytes at offset 10000 give from = 8192, length
    // = 3408 and a pointer 1808 bytes into the mapping.
    const size_t from = offset / page * page, length = offset + c.size() * sizeof(float) - from;
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, g.file->fd, off_t(from));
    if (base == MAP_FAILED) return nullptr;
    auto part = std::make_shared<MappedFile>();
    part->base = base;
    part->size = length;
    return std::shared_ptr<const unsigned char>(part, static_cast<const unsigned char*>(base) + (offset - from));
}

// Releases a constant's values but keeps its shape and its entry in the graph, so it can be called
// while iterating over g.constants. Its values must not be read afterwards.
void dropFloats(Graph& g, Constant& c) {
    // Swapping with an empty vector frees the memory; clear() would keep the capacity.
    std::vector<float>().swap(c.f);
    if (c.bytes) {
        // Only the pages that hold nothing but these bytes: a neighbour may still be read.
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        // Start rounded up, end rounded down: bytes 10000 to 30000 with 4096-byte pages release
        // 12288 to 28672.
        const uintptr_t begin = (reinterpret_cast<uintptr_t>(c.bytes) + page - 1) / page * page;
        const uintptr_t end = (reinterpret_cast<uintptr_t>(c.bytes) + c.size() * sizeof(float)) / page * page;
        if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
        c.bytes = nullptr;
    }
    // The last pointer into the mapping is gone, so the graph gives up its share of the file. This
    // looks at all constants of the graph, not at c, so a call with an empty constant does just
    // this check.
    if (g.file && std::none_of(g.constants.begin(), g.constants.end(), [](const auto& k) { return k.second.bytes != nullptr; }))
        g.file.reset();
}

// {1, 3, 192, 192} becomes "1x3x192x192"; no dimensions give an empty string.
std::string shapeText(const Dims& d) {
    std::string s;
    for (int64_t v : d) {
        if (!s.empty()) s += 'x';
        s += std::to_string(v);
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// ONNX import

namespace {

// Converts one protobuf tensor to floats or 64-bit ints, from raw_data when that is filled and
// from the typed field otherwise. The tensor loses its raw_data on the way. None for a type not
// listed or when the number of values does not match the dimensions.
std::optional<Constant> constantFrom(onnx::TensorProto& t) {
    Constant c;
    c.shape.assign(t.dims().begin(), t.dims().end());
    const size_t n = size_t(product(c.shape));
    const std::string& raw = t.raw_data();
    auto rawAs = [&](auto sample, auto& out) {
        using T = decltype(sample);
        // Checked before the loop, which reads n values without looking at the end of raw.
        if (raw.size() != n * sizeof(T)) return false;
        for (size_t k = 0; k < n; ++k) {
            T v;
            std::memcpy(&v, raw.data() + k * sizeof(T), sizeof(T));
            out.push_back(static_cast<std::remove_reference_t<decltype(out[0])>>(v));
        }
        return true;
    };
    // Widens a half by moving the exponent's bias from 15 to 127 and the mantissa up 13 bits:
    // 0x3C00 has exponent 15 and mantissa 0, which becomes exponent 127, or 1.0.
    auto halfToFloat = [](uint16_t h) {
        uint32_t sign = uint32_t(h & 0x8000) << 16, exp = (h >> 10) & 0x1f, mant = h & 0x3ff, bits;
        if (exp == 0) {
            if (mant == 0) {
                bits = sign;
            } else {  // subnormal: normalise
                // The mantissa is shifted up until its implicit bit appears, one exponent step per
                // shift. For 0x0001 that takes ten shifts: 113 - 10 = 103, which is 2^-24, the
                // smallest half.
                exp = 127 - 15 + 1;
                while ((mant & 0x400) == 0) {
                    mant <<= 1;
                    --exp;
                }
                bits = sign | (exp << 23) | ((mant & 0x3ff) << 13);
            }
        } else if (exp == 31) {
            // Infinity and NaN: the exponent becomes all ones and the mantissa is kept, so a NaN
            // stays a NaN.
            bits = sign | 0x7f800000 | (mant << 13);
        } else {
            bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
        }
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    };
    c.f.reserve(n);
    bool ok = true;
    switch (t.data_type()) {
        case onnx::TensorProto::FLOAT:
            // On a size mismatch neither branch copies anything: ok turns false in the condition
            // and the check at the end refuses the tensor.
            if (raw.empty()) {
                c.f.assign(t.float_data().begin(), t.float_data().end());
            } else if ((ok = raw.size() == n * sizeof(float))) {
                c.f.resize(n);
                std::memcpy(c.f.data(), raw.data(), raw.size());
            }
            break;
        case onnx::TensorProto::DOUBLE:
            if (!raw.empty()) ok = rawAs(double(), c.f);
            else c.f.assign(t.double_data().begin(), t.double_data().end());
            break;
        case onnx::TensorProto::FLOAT16:
            if (!raw.empty()) {
                std::vector<float> bits;
                ok = raw.size() == n * 2;
                for (size_t k = 0; ok && k < n; ++k) {
                    uint16_t h;
                    std::memcpy(&h, raw.data() + 2 * k, 2);
                    c.f.push_back(halfToFloat(h));
                }
            } else {
                // Without raw_data ONNX keeps each half's bits in the low 16 bits of an int32
                // entry.
                for (int32_t v : t.int32_data()) c.f.push_back(halfToFloat(uint16_t(v)));
            }
            break;
        case onnx::TensorProto::INT64:
            c.isInt = true;
            if (!raw.empty()) ok = rawAs(int64_t(), c.i);
            else c.i.assign(t.int64_data().begin(), t.int64_data().end());
            break;
        case onnx::TensorProto::INT32:
            c.isInt = true;
            if (!raw.empty()) ok = rawAs(int32_t(), c.i);
            else c.i.assign(t.int32_data().begin(), t.int32_data().end());
            break;
        case onnx::TensorProto::BOOL:
        case onnx::TensorProto::UINT8:
        case onnx::TensorProto::INT8:
            c.isInt = true;
            if (!raw.empty()) ok = rawAs(uint8_t(), c.i);
            else c.i.assign(t.int32_data().begin(), t.int32_data().end());
            break;
        default:
            return std::nullopt;
    }
    std::string().swap(*t.mutable_raw_data());  // the file's bytes go as soon as they are floats
    // ok covers the raw sizes; the count also catches typed fields that are shorter or longer than
    // the dimensions say.
    if (!ok || c.size() != n) return std::nullopt;
    return c;
}


// BatchNormalization with constant statistics: folded into the convolution in front of it when
// that convolution has no other reader, else turned into a per-channel Mul and Add.
void foldBatchNorms(Graph& g) {
    std::map<std::string, int> readers;
    for (const Node& n : g.nodes)
        for (const std::string& in : n.inputs) ++readers[in];
    // Two extra readers for a graph output, so a convolution whose result leaves the graph never
    // has exactly one and is not folded: its unnormalised values are still wanted.
    for (const std::string& o : g.outputs) readers[o] += 2;
    std::map<std::string, size_t> producer;
    for (size_t k = 0; k < g.nodes.size(); ++k)
        for (const std::string& o : g.nodes[k].outputs) producer[o] = k;
    std::map<size_t, Node> after;  // a node to insert after the one at that index
    std::set<size_t> dropped;
    for (size_t k = 0; k < g.nodes.size(); ++k) {
        Node& n = g.nodes[k];
        if (n.op != "BatchNormalization") continue;
        // Null for an input that is absent, not a constant or an integer one. The statistics are
        // read through f below, which holds because importGraph leaves only convolution weights in
        // the file.
        auto c = [&](size_t i) -> Constant* {
            auto f = i < n.inputs.size() ? g.constants.find(n.inputs[i]) : g.constants.end();
            return f == g.constants.end() || f->second.isInt ? nullptr : &f->second;
        };
        Constant *gamma = c(1), *beta = c(2), *mean = c(3), *var = c(4);
        if (!gamma || !beta || !mean || !var) fail("node " + n.name + ": BatchNormalization needs constant statistics");
        const size_t channels = gamma->size();
        std::vector<float> scale(channels), shift(channels);
        const float eps = n.floatOr("epsilon", 1e-5f);
        // gamma * (x - mean) / sqrt(var + eps) + beta is rewritten as x * scale + shift. With
        // gamma 2, var 4, mean 3, beta 1 and eps left out: scale 1, shift -2, and x = 5 gives 3
        // either way.
        for (size_t ch = 0; ch < channels; ++ch) {
            scale[ch] = gamma->f[ch] / std::sqrt(var->f[ch] + eps);
            shift[ch] = beta->f[ch] - mean->f[ch] * scale[ch];
        }
        auto p = producer.find(n.inputs[0]);
        // Conv alone qualifies: its weights lead with the output channels, which is what the
        // scaling below relies on. ConvTranspose weights lead with the input channels, so that op
        // gets the Mul and Add.
        if (p != producer.end() && g.nodes[p->second].op == "Conv" && readers[n.inputs[0]] == 1 &&
            g.constants.count(g.nodes[p->second].inputs.at(1))) {
            Node& conv = g.nodes[p->second];
            // Worked on as a copy and stored under a new name, because another node may read the
            // same weights unscaled.
            Constant w = g.constants.at(conv.inputs[1]);
            if (w.bytes) {  // a copy of the file's floats, to be scaled
                w.f.resize(w.size());
                w.copyFloats(w.f.data());
                w.bytes = nullptr;
            }
            if (w.shape.empty() || size_t(w.shape[0]) != channels) fail("node " + n.name + ": channels do not match");
            const size_t per = w.size() / channels;
            // The weights of one output channel are contiguous, per values each, and take that
            // channel's scale.
            for (size_t ch = 0; ch < channels; ++ch)
                for (size_t q = 0; q < per; ++q) w.f[ch * per + q] *= scale[ch];
            Constant b;
            b.shape = {int64_t(channels)};
            b.f.assign(channels, 0.f);
            if (conv.inputs.size() > 2 && g.constants.count(conv.inputs[2])) b = g.constants.at(conv.inputs[2]);
            // (conv + b) * scale + shift puts b * scale + shift into the bias. A convolution
            // without a bias starts from zeros and so gets shift alone.
            for (size_t ch = 0; ch < channels; ++ch) b.f[ch] = b.f[ch] * scale[ch] + shift[ch];
            const std::string stem = conv.name + "/folded_" + n.name;
            g.constants[stem + "_w"] = std::move(w);
            g.constants[stem + "_b"] = std::move(b);
            conv.inputs.resize(3);
            conv.inputs[1] = stem + "_w";
            conv.inputs[2] = stem + "_b";
            // The convolution now writes the normalization's output name, so later readers need no
            // change. producer still names the dropped node for it, so a second normalization
            // right behind finds no Conv there and becomes Mul and Add.
            conv.outputs[0] = n.outputs[0];
            dropped.insert(k);
            continue;
        }
        Constant s, t;
        // The two trailing ones make broadcasting line up with the channel axis of an NCHW tensor;
        // a plain {channels} would line up with the width.
        s.shape = t.shape = {int64_t(channels), 1, 1};
        s.f = scale;
        t.f = shift;
        g.constants[n.name + "/scale"] = std::move(s);
        g.constants[n.name + "/shift"] = std::move(t);
        Node mul{"Mul", n.name + "/mul", {n.inputs[0], n.name + "/scale"}, {n.name + "/scaled"}, {}};
        Node add{"Add", n.name + "/add", {n.name + "/scaled", n.name + "/shift"}, {n.outputs[0]}, {}};
        // This overwrites the normalization in place, so both nodes must be built from its names
        // and outputs before it. The Add waits in `after`, since inserting it now would shift the
        // indices in producer and dropped.
        n = mul;
        after[k] = add;
    }
    std::vector<Node> kept;
    for (size_t k = 0; k < g.nodes.size(); ++k) {
        if (!dropped.count(k)) kept.push_back(std::move(g.nodes[k]));
        if (after.count(k)) kept.push_back(std::move(after[k]));
    }
    g.nodes = std::move(kept);
}

// The ops the planner knows. Anything else fails the load by name.
const std::set<std::string>& knownOps() {
    // BatchNormalization is accepted here because foldBatchNorms replaces every one of them before
    // importGraph returns.
    static const std::set<std::string> ops = {
        "Conv", "ConvTranspose", "Relu", "Sigmoid", "Clip", "PRelu", "Add", "Mul", "Sub", "Div",
        "MaxPool", "GlobalAveragePool", "AveragePool", "Concat", "Resize", "Upsample", "Reshape",
        "Transpose", "Slice", "Shape", "Constant", "ConstantOfShape", "Cast", "Identity", "Expand",
        "Unsqueeze", "Squeeze", "Gather", "BatchNormalization", "HardSwish", "Flatten"};
    return ops;
}

}  // namespace

namespace {

// The protobuf wire format, walked by hand where the import must not copy: the initializers'
// bytes stay in the mapped file (IS-Net's are 176 MB; parsing copied them twice).
struct WireField {
    uint64_t number = 0;
    int type = 0;
    uint64_t value = 0;                  // varint and fixed-width fields
    const unsigned char* data = nullptr;  // length-delimited ones: their bytes
    size_t size = 0;
    const unsigned char* begin = nullptr;  // the whole field, key included
};

// Seven bits per byte, lowest first, the top bit meaning that more follow: 0x96 0x01 is 22 + (1 <<
// 7) = 150. False when the bytes end early or ten bytes bring no last one; p has moved even then.
bool readVarint(const unsigned char*& p, const unsigned char* end, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        const unsigned char b = *p++;
        v |= uint64_t(b & 0x7f) << shift;
        if (b < 0x80) return true;
    }
    return false;
}

// The next field of a message in [p, end): false at its end, and `bad` on bytes that are no field.
bool nextField(const unsigned char*& p, const unsigned char* end, WireField& f, bool& bad) {
    // `bad` is left alone here, so the caller sets it to false before the first call. From reading
    // the key on it is true until the field is complete, which makes each early return below an
    // error.
    if (p >= end) return false;
    f = WireField();
    f.begin = p;
    uint64_t key;
    bad = true;
    if (!readVarint(p, end, key) || (key >> 3) == 0) return false;
    f.number = key >> 3;
    f.type = int(key & 7);
    switch (f.type) {
        case 0:
            if (!readVarint(p, end, f.value)) return false;
            break;
        case 1:
        case 5: {
            const size_t width = f.type == 1 ? 8 : 4;
            if (size_t(end - p) < width) return false;
            std::memcpy(&f.value, p, width);
            p += width;
            break;
        }
        case 2: {
            uint64_t length;
            // The length is compared with the bytes that remain, not added to p first: a huge
            // length would carry the pointer out of range.
            if (!readVarint(p, end, length) || length > uint64_t(end - p)) return false;
            f.data = p;
            f.size = size_t(length);
            p += length;
            break;
        }
        // Groups, types 3 and 4, are refused along with the undefined types.
        default:
            return false;
    }
    bad = false;
    return true;
}

// An initializer left in the file: float, its data in raw_data, nothing unusual. None otherwise
// (the protobuf classes then read it as before).
std::optional<std::pair<std::string, Constant>> inPlaceFloats(const unsigned char* p, const unsigned char* end) {
    std::pair<std::string, Constant> out;
    Constant& c = out.second;
    const unsigned char* raw = nullptr;
    size_t rawSize = 0;
    int64_t type = 0;
    WireField f;
    bool bad = false;
    while (nextField(p, end, f, bad)) {
        // A repeated integer field may come as one varint per value or packed into one block, so
        // both forms are read.
        if (f.number == 1 && f.type == 0) {
            c.shape.push_back(int64_t(f.value));
        } else if (f.number == 1 && f.type == 2) {  // packed dims
            const unsigned char* q = f.data;
            uint64_t v;
            while (q < f.data + f.size) {
                if (!readVarint(q, f.data + f.size, v)) return std::nullopt;
                c.shape.push_back(int64_t(v));
            }
        } else if (f.number == 2 && f.type == 0) {
            type = int64_t(f.value);
        } else if (f.number == 8 && f.type == 2) {
            out.first.assign(reinterpret_cast<const char*>(f.data), f.size);
        } else if (f.number == 9 && f.type == 2) {
            raw = f.data;
            rawSize = f.size;
        } else if (f.number != 12) {  // anything but a doc string: external data, segments, typed fields
            return std::nullopt;
        }
    }
    // The loop ends alike at the end of the message and on broken bytes; bad tells them apart.
    // Negative dimensions go next, before product() is converted to an unsigned size.
    if (bad || type != onnx::TensorProto::FLOAT || !raw) return std::nullopt;
    for (int64_t d : c.shape)
        if (d < 0) return std::nullopt;
    if (rawSize != size_t(product(c.shape)) * sizeof(float)) return std::nullopt;
    // Only a pointer: the constant is valid as long as the mapping is.
    c.bytes = raw;
    return out;
}

}  // namespace

// Throws PlanFailure, with the path in the message, when the file cannot be opened or read or
// holds an unknown op. The order matters: nodes come before initializers, because how a tensor is
// used decides whether it may stay in the file.
Graph importGraph(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(path + ": cannot open the model file");
    auto file = std::make_shared<MappedFile>();
    struct stat st;
    // mmap refuses a length of zero, so an empty file stays unmapped and fails below like one that
    // is not a regular file.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        void* base = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (base != MAP_FAILED) {
            file->base = base;
            file->size = size_t(st.st_size);
        }
    }
    // From here the MappedFile closes the descriptor on each way out. It stays open after the
    // mapping is made because mapOnTheirOwn maps from it again.
    file->fd = fd;
    if (!file->base) fail(path + ": not a readable ONNX model");
    const unsigned char* const start = static_cast<const unsigned char*>(file->base);
    const unsigned char* const finish = start + file->size;
    // The model's graph; everything else of the model is not needed.
    const unsigned char *graphBegin = nullptr, *graphEnd = nullptr;
    {
        const unsigned char* p = start;
        WireField f;
        bool bad = false;
        while (nextField(p, finish, f, bad))
            if (f.number == 7 && f.type == 2) graphBegin = f.data, graphEnd = f.data + f.size;
        if (bad || !graphBegin) fail(path + ": not a readable ONNX model");
    }
    // The graph's fields but its initializers go to the protobuf classes (a few hundred kB);
    // the initializers are walked here.
    std::string rest;
    std::vector<std::pair<const unsigned char*, const unsigned char*>> initializers;
    {
        const unsigned char* p = graphBegin;
        WireField f;
        bool bad = false;
        while (nextField(p, graphEnd, f, bad)) {
            // Other fields are copied with their keys, so the pieces joined together are again a
            // valid GraphProto, just without initializers.
            if (f.number == 5 && f.type == 2) initializers.emplace_back(f.data, f.data + f.size);
            else rest.append(reinterpret_cast<const char*>(f.begin), size_t(p - f.begin));
        }
        if (bad) fail(path + ": not a readable ONNX model");
    }
    onnx::GraphProto g;
    if (!g.ParseFromString(rest)) fail(path + ": not a readable ONNX model");
    std::string().swap(rest);

    Graph graph;
    for (onnx::NodeProto& n : *g.mutable_node()) {
        if (!n.domain().empty() && n.domain() != "ai.onnx") fail(path + ": unsupported op " + n.domain() + "." + n.op_type());
        if (!knownOps().count(n.op_type()))
            fail(path + ": unsupported op " + n.op_type() + " (node " + n.name() + ")");
        Node node;
        node.op = n.op_type();
        node.name = n.name();
        node.inputs.assign(n.input().begin(), n.input().end());
        node.outputs.assign(n.output().begin(), n.output().end());
        for (onnx::AttributeProto& a : *n.mutable_attribute()) {
            Attribute v;
            // The members are copied whatever the attribute's type is; those it does not use carry
            // protobuf's defaults.
            v.i = a.i();
            v.f = a.f();
            v.s = a.s();
            v.ints.assign(a.ints().begin(), a.ints().end());
            v.floats.assign(a.floats().begin(), a.floats().end());
            if (a.has_t()) {
                v.t = constantFrom(*a.mutable_t());
                if (!v.t) fail(path + ": cannot read the tensor attribute of node " + n.name());
            }
            node.attributes[a.name()] = std::move(v);
        }
        graph.nodes.push_back(std::move(node));
    }
    // Tensors read only as a convolution's weights stay in the file until it converts them.
    std::map<std::string, bool> weightsOnly;
    // True only while each use seen so far is input 1 of a convolution. A tensor that one Conv
    // takes as weights and an Add also reads ends up false and is converted to floats.
    for (const Node& n : graph.nodes)
        for (size_t k = 0; k < n.inputs.size(); ++k) {
            const bool weights = (n.op == "Conv" || n.op == "ConvTranspose") && k == 1;
            auto [at, fresh] = weightsOnly.emplace(n.inputs[k], weights);
            if (!fresh) at->second = at->second && weights;
        }
    // A graph output may be wanted as plain values, so it does not stay in the file either.
    for (const onnx::ValueInfoProto& out : g.output()) weightsOnly[out.name()] = false;
    for (auto [begin, end] : initializers) {
        std::optional<std::pair<std::string, Constant>> inPlace = inPlaceFloats(begin, end);
        if (inPlace) {
            auto w = weightsOnly.find(inPlace->first);
            // An initializer no node reads is not in the map and takes the protobuf route below,
            // as do those that inPlaceFloats refused.
            if (w != weightsOnly.end() && w->second) {
                graph.constants[inPlace->first] = std::move(inPlace->second);
                continue;
            }
        }
        onnx::TensorProto t;
        if (!t.ParseFromArray(begin, int(end - begin))) fail(path + ": not a readable ONNX model");
        std::optional<Constant> c = constantFrom(t);
        if (!c) fail(path + ": cannot read initializer " + t.name());
        graph.constants[t.name()] = std::move(*c);
    }
    for (const onnx::ValueInfoProto& in : g.input()) {
        // Older ONNX models list their initializers among the inputs too; what is left after this
        // are the tensors a caller has to supply.
        if (graph.constants.count(in.name())) continue;
        Dims shape;
        // A dimension without a fixed value, such as a named batch size, is recorded as -1.
        for (const auto& d : in.type().tensor_type().shape().dim()) shape.push_back(d.has_dim_value() ? d.dim_value() : -1);
        graph.inputs.emplace_back(in.name(), shape);
    }
    for (const onnx::ValueInfoProto& out : g.output()) graph.outputs.push_back(out.name());
    // Set before the folding and the clean-up: dropFloats lets go of the mapping through
    // graph.file.
    graph.file = std::move(file);
    foldBatchNorms(graph);
    // Weights a folding replaced, and the file itself when nothing points into it.
    std::set<std::string> read;
    for (const Node& n : graph.nodes) read.insert(n.inputs.begin(), n.inputs.end());
    Constant none;
    for (auto& [name, c] : graph.constants)
        if (c.bytes && !read.count(name)) dropFloats(graph, c);
    // The loop above may have had nothing to drop. This call with an empty constant releases the
    // file when no weights were left in it at all.
    dropFloats(graph, none);
    return graph;
}

// ---------------------------------------------------------------------------------------------
// Constant folding: the few ops that compute sizes and fill values.

std::optional<Constant> foldNode(const Node& n, const std::vector<const Constant*>& in) {
    // Null for an input past the end of the list or passed as null, which is how optional ones are
    // told to be absent. Several branches use input 0 without asking, so it has to be there for
    // the ops that need it.
    auto input = [&](size_t k) -> const Constant* { return k < in.size() ? in[k] : nullptr; };
    if (n.op == "Constant") {
        if (!n.has("value") || !n.attributes.at("value").t) return std::nullopt;
        return *n.attributes.at("value").t;
    }
    if (n.op == "Identity" || n.op == "Cast") {
        Constant c = *input(0);
        int64_t to = n.intOr("to", 0);
        bool toInt = to == onnx::TensorProto::INT64 || to == onnx::TensorProto::INT32 || to == onnx::TensorProto::BOOL;
        // Identity has no "to" and would look like a cast to float, hence the test of the op. Only
        // a change between the int and float stores converts anything; INT32 to INT64 leaves the
        // values as they are.
        if (n.op == "Cast" && toInt != c.isInt) {
            if (toInt) {
                for (float v : c.f) c.i.push_back(int64_t(v));
                c.f.clear();
            } else {
                for (int64_t v : c.i) c.f.push_back(float(v));
                c.i.clear();
            }
            c.isInt = toInt;
        }
        return c;
    }
    if (n.op == "ConstantOfShape") {
        Constant c;
        // The input's values are the new shape. Without a "value" attribute the fill is a float 0;
        // with one, its type decides the store.
        c.shape.assign(input(0)->i.begin(), input(0)->i.end());
        c.isInt = n.has("value") && n.attributes.at("value").t && n.attributes.at("value").t->isInt;
        double v = n.has("value") && n.attributes.at("value").t ? n.attributes.at("value").t->at(0) : 0.0;
        if (c.isInt) c.i.assign(size_t(product(c.shape)), int64_t(v));
        else c.f.assign(size_t(product(c.shape)), float(v));
        return c;
    }
    // One-dimensional pieces only, as when a shape is put together: [1, 255] and [80] give [1,
    // 255, 80]. One of the two stores is empty in each piece, so appending both is harmless.
    if (n.op == "Concat" && input(0) && input(0)->shape.size() == 1) {
        Constant c;
        c.isInt = input(0)->isInt;
        for (const Constant* p : in) {
            if (p->isInt != c.isInt || p->shape.size() != 1) return std::nullopt;
            c.i.insert(c.i.end(), p->i.begin(), p->i.end());
            c.f.insert(c.f.end(), p->f.begin(), p->f.end());
        }
        c.shape = {int64_t(c.size())};
        return c;
    }
    if (n.op == "Slice" && input(0)->shape.size() == 1 && in.size() >= 3) {
        const Constant& x = *input(0);
        int64_t len = int64_t(x.size());
        int64_t step = input(4) ? input(4)->i.at(0) : 1;
        if (step != 1) return std::nullopt;
        // Negative positions count from the end and the rest is cut to the length: on [1, 3, 192,
        // 192], start 2 and a huge end give 2 and 4, so [192, 192]. A start at or past the end
        // gives an empty result.
        auto clampIndex = [&](int64_t v) { return std::clamp(v < 0 ? v + len : v, int64_t(0), len); };
        int64_t b = clampIndex(input(1)->i.at(0)), e = clampIndex(input(2)->i.at(0));
        Constant c;
        c.isInt = x.isInt;
        for (int64_t k = b; k < e; ++k) {
            if (c.isInt) c.i.push_back(x.i[size_t(k)]);
            else c.f.push_back(x.f[size_t(k)]);
        }
        c.shape = {int64_t(c.size())};
        return c;
    }
    // These change the shape and leave the values and their order alone.
    if (n.op == "Unsqueeze" || n.op == "Squeeze" || n.op == "Reshape" || n.op == "Flatten") {
        Constant c = *input(0);
        if (n.op == "Reshape") {
            Dims target(input(1)->i.begin(), input(1)->i.end());
            int64_t known = 1, unknown = -1;
            for (size_t k = 0; k < target.size(); ++k) {
                // 0 keeps the input's dimension and -1 takes what remains: shape [3, 4] with
                // target [0, -1] gives known = 3 and 12 / 3 = 4.
                if (target[k] == 0 && k < c.shape.size()) target[k] = c.shape[k];
                if (target[k] == -1) unknown = int64_t(k);
                else known *= target[k];
            }
            if (unknown >= 0) target[size_t(unknown)] = int64_t(c.size()) / std::max<int64_t>(known, 1);
            c.shape = target;
        } else if (n.op == "Unsqueeze") {
            // Newer opsets pass the axes as an input, older ones as an attribute. A negative axis
            // counts in the shape after the insertion, hence the + 1: [5] with axis -1 inserts at
            // 1 and gives [5, 1].
            std::vector<int64_t> axes = input(1) ? input(1)->i : n.intsOr("axes", {});
            for (int64_t a : axes) c.shape.insert(c.shape.begin() + (a < 0 ? a + int64_t(c.shape.size()) + 1 : a), 1);
        } else if (n.op == "Squeeze") {
            Dims s;
            for (int64_t d : c.shape)
                if (d != 1) s.push_back(d);
            c.shape = s;
        } else {
            c.shape = {c.shape.empty() ? 1 : c.shape[0], int64_t(c.size()) / std::max<int64_t>(c.shape.empty() ? 1 : c.shape[0], 1)};
        }
        // Catches targets that do not fit: ten values into [3, -1] make [3, 3], nine values, and
        // are refused.
        if (product(c.shape) != int64_t(c.size())) return std::nullopt;
        return c;
    }
    if (n.op == "Gather" && input(0)->shape.size() == 1) {
        Constant c;
        c.isInt = input(0)->isInt;
        // The result has the shape of the indices, so a scalar index takes a scalar out of a shape
        // vector.
        c.shape = input(1)->shape;
        for (int64_t k : input(1)->i) {
            size_t at = size_t(k < 0 ? k + int64_t(input(0)->size()) : k);
            // An index still negative after adding the size has wrapped to a huge size_t, so this
            // one test covers both ends.
            if (at >= input(0)->size()) return std::nullopt;
            if (c.isInt) c.i.push_back(input(0)->i[at]);
            else c.f.push_back(input(0)->f[at]);
        }
        return c;
    }
    if ((n.op == "Add" || n.op == "Sub" || n.op == "Mul" || n.op == "Div") && in.size() == 2) {
        const Constant &a = *in[0], &b = *in[1];
        // Either equal element counts or one side with a single element; other broadcasting is not
        // folded.
        if (a.isInt != b.isInt || (a.size() != b.size() && a.size() != 1 && b.size() != 1)) return std::nullopt;
        Constant c = a.size() >= b.size() ? a : b;
        // The single element is used for each k: [2, 3] times [4] gives [8, 12]. Ints pass through
        // double, which is exact up to 2^53.
        for (size_t k = 0; k < c.size(); ++k) {
            double x = a.at(a.size() == 1 ? 0 : k), y = b.at(b.size() == 1 ? 0 : k);
            double r = n.op == "Add" ? x + y : n.op == "Sub" ? x - y : n.op == "Mul" ? x * y : (y == 0 ? 0 : x / y);
            if (c.isInt) c.i[k] = n.op == "Div" ? int64_t(std::floor(r)) : int64_t(r);
            else c.f[k] = float(r);
        }
        return c;
    }
    return std::nullopt;
}

}  // namespace lb::vision::graph
