// Vision requests on real models (OpenCV DNN). Each request is performed synchronously on the
// calling thread and is safe to call from several threads at once. A thread remembers the YuNet
// and YOLOX passes of the last two pictures it looked at (keyed by size and a hash of every
// pixel, or by a PictureHold), so that the face, landmark, human, saliency and feature-print
// requests on one picture share them; a changed picture, even in the same buffer, gets new passes.
//
// Results follow the vision conventions: boxes and points normalised 0..1 to the image,
// origin at the bottom-left, y upward. Every request returns none when it fails (missing or
// corrupt model, inference error) and an empty list when it found nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "image/image.h"

namespace lb::vision {

struct NormRect {
    double x = 0, y = 0, width = 0, height = 0;  // bottom-left origin
};
struct NormPoint {
    double x = 0, y = 0;
};

struct FaceObservation {
    NormRect boundingBox;
    float confidence = 0;
};
std::optional<std::vector<FaceObservation>> detectFaceRectangles(const Rgba8& image);

// A landmark region: points normalised to the face's bounding box (bottom-left origin).
struct LandmarkRegion {
    std::vector<NormPoint> normalizedPoints;
};
// "left" is the subject's left eye (the eye on the image's right side).
struct FaceLandmarks {
    std::optional<LandmarkRegion> leftEye, rightEye, leftPupil, rightPupil;
};
struct FaceLandmarkObservation {
    NormRect boundingBox;
    float confidence = 0;
    std::optional<FaceLandmarks> landmarks;
};
// Landmarks cost seven model calls per face (the mesh and three iris looks per eye), so they are
// measured for the `mostMeasured` largest faces only (at most kMostLandmarkFaces): largest reported
// box area first, equal areas in the order the faces are listed. The other faces come without
// landmarks. Eye outlines follow the visible opening (a shut eye's outline is a near-flat slit).
constexpr size_t kMostLandmarkFaces = 12;
std::optional<std::vector<FaceLandmarkObservation>> detectFaceLandmarks(const Rgba8& image,
                                                                        size_t mostMeasured = kMostLandmarkFaces);

struct HumanObservation {
    NormRect boundingBox;
    float confidence = 0;
};
std::optional<std::vector<HumanObservation>> detectHumanRectangles(const Rgba8& image, bool upperBodyOnly);

struct SaliencyObservation {
    std::vector<NormRect> salientObjects;
};
std::optional<std::vector<SaliencyObservation>> attentionSaliency(const Rgba8& image);

struct FeaturePrintObservation {
    std::vector<uint8_t> data;  // little-endian float32 elements
};
std::optional<std::vector<FeaturePrintObservation>> generateFeaturePrint(const Rgba8& image);
// Euclidean distance between two prints; none when they cannot be compared.
std::optional<float> computeDistance(const FeaturePrintObservation& a, const FeaturePrintObservation& b);

// Instance masks: a label plane at the model's own resolution (0 = background, 1..n = instances,
// largest first) plus the soft mask behind it.
struct InstanceMaskObservation {
    std::vector<int> allInstances;  // labels 1..n
    Grey8 instanceMask;             // one label byte per pixel, row 0 = top
    Grey8 softMask;                 // 0..255 soft mask at the same resolution as instanceMask
    Grey8 ownerMask;                // instance each soft pixel belongs to (0 = none), same resolution
};
std::optional<std::vector<InstanceMaskObservation>> generateForegroundInstanceMask(const Rgba8& image);
// How closely the foreground request looks: `full` runs the 1024 graph; `fast` the 640 graph
// (about a third of the time), for second looks at an image whose first look already ran at full
// detail.
enum class MaskDetail { full, fast };
std::optional<std::vector<InstanceMaskObservation>> generateForegroundInstanceMask(const Rgba8& image,
                                                                                  MaskDetail detail);
std::optional<std::vector<InstanceMaskObservation>> generatePersonInstanceMask(const Rgba8& image);
// For a one-shot tool about to ask for the masks of one image of width x height: starts loading,
// on a helper thread, the net that the full-detail foreground and the person requests run beside
// IS-Net (YOLOX's person and vehicle boxes), planned for that image, while this thread goes on
// (its decode and IS-Net's load leave a core idle). The first request that needs the net takes
// it. Requests answer as without this call, failures included.
void preloadMaskNetworks(int width, int height);
// Soft mask (0..255) of the given labels at the image's size (imageWidth x imageHeight).
std::optional<Grey8> generateScaledMaskForInstances(const InstanceMaskObservation& observation,
                                                    const std::vector<int>& labels, int imageWidth,
                                                    int imageHeight);

// Accurate whole-person soft mask (0..255); its size is the service's choice.
std::optional<std::vector<Grey8>> generatePersonSegmentation(const Rgba8& image);

// While a hold lives, the requests of its thread take the held picture (the same pixels at the
// same address, width and height) as unchanged: their passes over it are remembered under the
// hold instead of a hash of every pixel (0.8 ms for each request on a 1620 x 1080 preview). The
// holder keeps the picture alive and unchanged until the hold goes; a request on any other
// picture, or after the hold, hashes as before. Holds nest (the inner one counts).
struct PictureHold {
    explicit PictureHold(const Rgba8& picture);
    ~PictureHold();
    PictureHold(const PictureHold&) = delete;
    PictureHold& operator=(const PictureHold&) = delete;
    const uint8_t* pixels = nullptr;
    int width = 0, height = 0;
    uint64_t serial = 0;
    PictureHold* outer = nullptr;
};

// Threads OpenCV may use inside one request (framesift sets 1 per worker; one-shot tools leave
// the default of all cores).
void setInferenceThreads(int threads);

// For a tool whose requests run one thread each (setInferenceThreads(1)): asked before each net
// pass, how many threads that pass may take where a CPU would otherwise idle (framesift at the end
// of a batch); the answers are the same for any number. Set it before any request runs.
void setInferenceTeam(std::function<int()> choose);

// Frees the networks this thread has loaded (their weights) and its pass buffers, for a one-shot
// tool whose requests are done while work that needs memory remains; a later request on the
// thread loads its network again. The remembered answers of recent requests stay.
void releaseThreadNetworks();

// Frees this thread's pass buffers only (the activations of its largest pass so far, IS-Net's 1024
// look: 144 MB); the next pass makes them at its own size. For a one-shot tool whose large passes
// are done while smaller ones and other work remain.
void releasePassBuffers();

// The network runner's OpenMP threads spin while they wait at a barrier, unless the process was
// started with OMP_WAIT_POLICY set. Beside other busy processes (the application runs several tools
// at once) a descheduled thread then stalls every pass while the spinners take the CPUs it needs: a
// 2 s cutout-alpha run took 28-39 s on a loaded machine, 2 s with waits that sleep. libgomp reads the
// policy when it is loaded, before main, so a tool that uses the networks calls this first thing
// in main: started without a policy, the process starts itself again, once, with the passive one
// (same arguments, descriptors and environment otherwise). It returns when no restart is needed
// or the restart is not possible.
void restartWithSleepingWaits(char** argv);

}  // namespace lb::vision
