// NeuQuant: Dekker's self-organising-map colour quantiser (256 neurons, frequency/bias
// correction), trained on every pixel of the image in a prime-stride order. The trained
// network becomes the palette, sorted and indexed by the 5-6-5 quick table.
//
// Samples are whole pixels addressed through the real row pitch: pixel k of the run is
// column k % width of row k / width. (Walking the rows as one byte run with their filler
// bytes would let the samples slip out of pixel alignment after the first wrap.)
#include <cstdlib>
#include <cstring>

#include "quant_internal.h"

namespace {

constexpr int32_t kNetSize = 256;
constexpr int32_t kCycles = 100;
constexpr int32_t kNetBiasShift = 4;
constexpr int32_t kIntBiasShift = 16;
constexpr int32_t kIntBias = 1 << kIntBiasShift;
constexpr int32_t kGammaShift = 10;
constexpr int32_t kBetaShift = 10;
constexpr int32_t kBeta = kIntBias >> kBetaShift;                        // 64
constexpr int32_t kBetaGamma = kIntBias << (kGammaShift - kBetaShift);   // 65,536
constexpr int32_t kInitRad = kNetSize >> 3;                              // 32
constexpr int32_t kRadiusBiasShift = 6;
constexpr int32_t kInitRadius = kInitRad << kRadiusBiasShift;            // 2,048
constexpr int32_t kRadiusDec = 30;
constexpr int32_t kAlphaBiasShift = 10;
constexpr int32_t kInitAlpha = 1 << kAlphaBiasShift;                     // 1,024
constexpr int32_t kAlphaDec = 30;   // 30 + (sampling factor 1 - 1) / 3
constexpr int32_t kRadBiasShift = 8;
constexpr int32_t kRadBias = 1 << kRadBiasShift;
constexpr int32_t kAlphaRadBShift = kAlphaBiasShift + kRadBiasShift;
constexpr int32_t kAlphaRadBias = 1 << kAlphaRadBShift;                  // 2^18

inline int32_t Abs(int32_t v) { return v < 0 ? -v : v; }

void InitNet(NeuNetwork* net) {
    for (int32_t i = 0; i < kNetSize; ++i) {
        const int32_t v = (i << (kNetBiasShift + 8)) / kNetSize;
        net->neuron[i][0] = net->neuron[i][1] = net->neuron[i][2] = v;
        net->neuron[i][3] = 0;
        net->freq[i] = kIntBias / kNetSize;
        net->bias[i] = 0;
    }
}

void SetRadPower(NeuNetwork* net, int32_t alpha, int32_t rad) {
    for (int32_t i = 0; i < rad; ++i)
        net->radpower[i] = alpha * (((rad * rad - i * i) * kRadBias) / (rad * rad));
}

// Finds the closest neuron (updating frequencies and biases) and returns the best biased one.
// The passes are split so that the compiler can run the per-neuron arithmetic in vector
// registers; the results are those of the one-loop form (first index wins ties).
int32_t Contest(NeuNetwork* net, int32_t b, int32_t g, int32_t r) {
    alignas(16) int32_t dist[kNetSize];
    alignas(16) int32_t biasdist[kNetSize];
    for (int32_t i = 0; i < kNetSize; ++i) {
        const int32_t* n = net->neuron[i];
        dist[i] = Abs(n[0] - b) + Abs(n[1] - g) + Abs(n[2] - r);
    }
    for (int32_t i = 0; i < kNetSize; ++i) {
        // bias / 4096 rounded toward minus infinity (an arithmetic shift by 12).
        const int32_t bias = net->bias[i];
        const int32_t q = bias / 4096;
        biasdist[i] = dist[i] - (q * 4096 > bias ? q - 1 : q);
    }
    int32_t bestd = 0x7FFFFFFF, bestbiasd = 0x7FFFFFFF;
    int32_t bestpos = 0, bestbiaspos = 0;
    for (int32_t i = 0; i < kNetSize; ++i) {
        if (dist[i] < bestd) {
            bestd = dist[i];
            bestpos = i;
        }
        if (biasdist[i] < bestbiasd) {
            bestbiasd = biasdist[i];
            bestbiaspos = i;
        }
    }
    for (int32_t i = 0; i < kNetSize; ++i) {
        const int32_t betafreq = net->freq[i] >> kBetaShift;   // frequencies stay positive
        net->freq[i] -= betafreq;
        net->bias[i] += betafreq * (1 << kGammaShift);
    }
    net->freq[bestpos] += kBeta;
    net->bias[bestpos] -= kBetaGamma;
    return bestbiaspos;
}

void AlterSingle(NeuNetwork* net, int32_t alpha, int32_t i, int32_t b, int32_t g, int32_t r) {
    int32_t* n = net->neuron[i];
    n[0] -= (alpha * (n[0] - b)) / kInitAlpha;
    n[1] -= (alpha * (n[1] - g)) / kInitAlpha;
    n[2] -= (alpha * (n[2] - r)) / kInitAlpha;
}

void AlterNeigh(NeuNetwork* net, int32_t rad, int32_t i, int32_t b, int32_t g, int32_t r) {
    int32_t lo = i - rad;
    if (lo < -1) lo = -1;
    int32_t hi = i + rad;
    if (hi > kNetSize) hi = kNetSize;
    int32_t j = i + 1, k = i - 1, q = 0;
    auto move = [&](int32_t* p, int64_t a) {
        p[0] -= static_cast<int32_t>((a * (p[0] - b)) / kAlphaRadBias);
        p[1] -= static_cast<int32_t>((a * (p[1] - g)) / kAlphaRadBias);
        p[2] -= static_cast<int32_t>((a * (p[2] - r)) / kAlphaRadBias);
    };
    while (j < hi || k > lo) {
        const int64_t a = net->radpower[++q];
        if (j < hi) move(net->neuron[j++], a);
        if (k > lo) move(net->neuron[k--], a);
    }
}

}  // namespace

extern "C" {

int32_t neu_SampleStep(uint32_t pixels) {
    // In bytes of a packed run these are 3 * prime; the run length is a multiple of a prime
    // exactly when its pixel count is (3 and the primes are coprime).
    if (pixels % 499u != 0) return 499;
    if (pixels % 491u != 0) return 491;
    if (pixels % 487u != 0) return 487;
    return 503;
}

void neu_Learn(NeuNetwork* net, const uint8_t* image, int32_t pitch, int32_t width,
               int32_t height) {
    InitNet(net);
    int32_t alpha = kInitAlpha;
    int32_t radius = kInitRadius;
    int32_t rad = radius >> kRadiusBiasShift;
    if (rad <= 1) rad = 0;
    SetRadPower(net, alpha, rad);
    if (width <= 0 || height <= 0) return;

    const uint32_t w = static_cast<uint32_t>(width);
    const uint32_t samplepixels = w * static_cast<uint32_t>(height);
    const uint32_t step = static_cast<uint32_t>(neu_SampleStep(samplepixels));
    uint32_t delta = samplepixels / kCycles;
    if (delta == 0) delta = 1;

    // Position as (row, column) so that no product of a row index and the pitch is formed
    // per sample beyond one multiplication.
    uint32_t pos = 0;
    for (uint32_t i = 1; i <= samplepixels; ++i) {
        const uint32_t y = pos / w, x = pos % w;
        const uint8_t* p = image + static_cast<size_t>(y) * static_cast<size_t>(pitch) + 3 * x;
        const int32_t b = p[0] << kNetBiasShift;
        const int32_t g = p[1] << kNetBiasShift;
        const int32_t r = p[2] << kNetBiasShift;
        const int32_t j = Contest(net, b, g, r);
        AlterSingle(net, alpha, j, b, g, r);
        if (rad) AlterNeigh(net, rad, j, b, g, r);

        // Advance by the prime step, wrapping around the run of pixels.
        pos += step % samplepixels;
        if (pos >= samplepixels) pos -= samplepixels;

        if (i % delta == 0) {
            alpha -= alpha / kAlphaDec;
            radius -= radius / kRadiusDec;
            rad = radius >> kRadiusBiasShift;
            if (rad <= 1) rad = 0;
            SetRadPower(net, alpha, rad);
        }
    }
}

void unbiasnet(NeuNetwork* net, uint8_t* palette) {
    for (int32_t i = 0; i < kNetSize; ++i) {
        for (int32_t c = 0; c < 3; ++c) {
            int32_t v = (net->neuron[i][c] + (1 << (kNetBiasShift - 1))) >> kNetBiasShift;
            if (v > 255) v = 255;
            if (v < 0) v = 0;
            net->neuron[i][c] = v;
            palette[4 * i + c] = static_cast<uint8_t>(v);
        }
        net->neuron[i][3] = i;
    }
}

int32_t IndexSearch(const NeuNetwork* net, int32_t b0, int32_t b1, int32_t b2) {
    // Without the per-value index of a sorted network, search every neuron; ties go to the
    // lower neuron.
    int32_t best = 0x7FFFFFFF, bestIndex = 0;
    for (int32_t i = 0; i < kNetSize; ++i) {
        const int32_t* n = net->neuron[i];
        const int32_t d = Abs(n[0] - b0) + Abs(n[1] - b1) + Abs(n[2] - b2);
        if (d < best) {
            best = d;
            bestIndex = n[3];
        }
    }
    return bestIndex;
}

void neu_GetPalette(const uint8_t* image, int32_t pitch, uint8_t* palette, uint8_t* table,
                    int32_t width, int32_t height) {
    NeuNetwork net;
    neu_Learn(&net, image, pitch, width, height);
    unbiasnet(&net, palette);
    GetQkTabFromPalette(palette, kNetSize, table);
}

}  // extern "C"
