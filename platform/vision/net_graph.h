// The graph the runner imports from an ONNX file: nodes with their attributes and the constant
// tensors, plus the folding of constant sub-graphs. Shared by the import and the planner only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lb::vision::graph {

using Dims = std::vector<int64_t>;

int64_t product(const std::vector<int64_t>& d);

// Asks for transparent huge pages over the whole 2 MB pages inside a fresh buffer, before it is
// first written: faulting memory in 4 kB at a time is slow on a virtual machine (copied 4 kB at a
// time, IS-Net's 176 MB of weights took 0.1 s). For the pass buffers, which a first pass writes
// all of anyway.
void adviseHugePages(void* p, size_t bytes);

// A failure while importing or planning: thrown inside the runner only and turned into a NetError
// at its entry points.
struct PlanFailure {
    std::string message;
};
[[noreturn]] void fail(const std::string& message);

// A constant: an initializer, a Constant node, or a folded sub-graph. Integers (shapes, indices)
// and floats are kept apart. A convolution's weights are not copied at import: `f` stays empty
// and `bytes` points at their floats where they lie in the mapped model file (at any alignment:
// read them with copyFloats), until the convolution has them in its own layout.
struct Constant {
    Dims shape;
    bool isInt = false;
    std::vector<float> f;
    std::vector<int64_t> i;
    const unsigned char* bytes = nullptr;
    size_t size() const { return isInt ? i.size() : bytes ? size_t(product(shape)) : f.size(); }
    double at(size_t k) const;
    bool hasFloats() const { return !f.empty() || bytes != nullptr; }
    void copyFloats(float* to) const;  // size() floats, from `f` or the file
};

struct Attribute {
    int64_t i = 0;
    float f = 0;
    std::string s;
    std::vector<int64_t> ints;
    std::vector<float> floats;
    std::optional<Constant> t;
};

struct Node {
    std::string op, name;
    std::vector<std::string> inputs, outputs;
    std::map<std::string, Attribute> attributes;
    bool has(const std::string& a) const { return attributes.count(a) != 0; }
    int64_t intOr(const std::string& a, int64_t d) const { return has(a) ? attributes.at(a).i : d; }
    float floatOr(const std::string& a, float d) const { return has(a) ? attributes.at(a).f : d; }
    std::string stringOr(const std::string& a, const std::string& d) const { return has(a) ? attributes.at(a).s : d; }
    std::vector<int64_t> intsOr(const std::string& a, std::vector<int64_t> d) const {
        return has(a) ? attributes.at(a).ints : d;
    }
};

// The model file (or a part of it), mapped read-only for as long as something points into it.
struct MappedFile {
    void* base = nullptr;
    size_t size = 0;
    int fd = -1;  // the file itself, open while the whole of it is mapped
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();
};

struct Graph {
    std::vector<Node> nodes;  // in the file's (topological) order
    std::map<std::string, Constant> constants;
    std::vector<std::pair<std::string, Dims>> inputs;
    std::vector<std::string> outputs;
    std::shared_ptr<MappedFile> file;
};

// The constant's floats are no longer needed: `f` is emptied, and the file's pages that held only
// its bytes leave the process's memory. The file is unmapped once no constant points into it.
void dropFloats(Graph& g, Constant& c);

// The constant's bytes (still in the file) in a mapping of their own, which the pointer keeps:
// read there during every pass, they bring no neighbouring pages of the file into memory with
// them (a fault maps up to 64 kB around it within its mapping). Null if it cannot be made.
std::shared_ptr<const unsigned char> mapOnTheirOwn(const Graph& g, const Constant& c);

std::string shapeText(const Dims& d);

// Maps the file and parses its graph; every op must be one the planner knows. Tensors read only
// as convolution weights stay in the file (`bytes`). BatchNormalization is folded into the
// convolution before it (or becomes a Mul and an Add).
Graph importGraph(const std::string& path);

// The value of a node whose inputs are all constant, for the ops that compute sizes and fill
// values; none for anything else.
std::optional<Constant> foldNode(const Node& n, const std::vector<const Constant*>& in);

}  // namespace lb::vision::graph
