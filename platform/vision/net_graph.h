// The graph the runner imports from an ONNX file: nodes with their attributes and the constant
// tensors, plus the folding of constant sub-graphs. Shared by the import and the planner only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lb::vision::graph {

using Dims = std::vector<int64_t>;

// A failure while importing or planning: thrown inside the runner only and turned into a NetError
// at its entry points.
struct PlanFailure {
    std::string message;
};
[[noreturn]] void fail(const std::string& message);

// A constant: an initializer, a Constant node, or a folded sub-graph. Integers (shapes, indices)
// and floats are kept apart.
struct Constant {
    Dims shape;
    bool isInt = false;
    std::vector<float> f;
    std::vector<int64_t> i;
    size_t size() const { return isInt ? i.size() : f.size(); }
    double at(size_t k) const { return isInt ? double(i[k]) : double(f[k]); }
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

struct Graph {
    std::vector<Node> nodes;  // in the file's (topological) order
    std::map<std::string, Constant> constants;
    std::vector<std::pair<std::string, Dims>> inputs;
    std::vector<std::string> outputs;
};

int64_t product(const Dims& d);
std::string shapeText(const Dims& d);

// Parses the file; every op must be one the planner knows. BatchNormalization is folded into the
// convolution before it (or becomes a Mul and an Add).
Graph importGraph(const std::string& path);

// The value of a node whose inputs are all constant, for the ops that compute sizes and fill
// values; none for anything else.
std::optional<Constant> foldNode(const Node& n, const std::vector<const Constant*>& in);

}  // namespace lb::vision::graph
