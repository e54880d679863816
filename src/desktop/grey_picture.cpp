#include "desktop/grey_picture.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kavro {
namespace {

// Below this many pixels a second thread costs more than it saves.
constexpr std::size_t kTwoThreadPixels = std::size_t(1) << 20;

// Safe in place (`grey` at or before `bgrx` in the same buffer): each round reads its colour
// pixels before it writes, and writes only bytes already read.
void greyRange(const std::uint8_t* bgrx, std::uint8_t* grey, std::size_t count) {
    std::size_t i = 0;
#ifdef __SSE2__
    // Sixteen pixels a round: blue and green, red and the fourth byte multiplied and paired
    // in 32 bits, the pairs summed, rounded, and packed back to bytes.
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights = _mm_setr_epi16(117, 601, 306, 0, 117, 601, 306, 0);
    const __m128i half = _mm_set1_epi32(0x200);
    auto four = [&](const std::uint8_t* at) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128 low = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpacklo_epi8(px, zero), weights));
        const __m128 high = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpackhi_epi8(px, zero), weights));
        const __m128i even = _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
        return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(even, odd), half), 10);
    };
    for (; i + 16 <= count; i += 16) {
        const std::uint8_t* at = bgrx + i * 4;
        const __m128i a = _mm_packs_epi32(four(at), four(at + 16));
        const __m128i b = _mm_packs_epi32(four(at + 32), four(at + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(grey + i), _mm_packus_epi16(a, b));
    }
#endif
    for (; i < count; ++i) {
        const std::uint8_t* p = bgrx + i * 4;
        grey[i] = ZXing::RGBToLum(p[2], p[1], p[0]);
    }
}

// The common case of whole screens: every target pixel covers exactly D × D source pixels.
template <int D>
void shrinkExact(const GreyPicture& from, const GreyPicture& into) {
    std::vector<std::uint16_t> columns(std::size_t(into.width) * D);
    for (int y = 0; y < into.height; ++y) {
        const std::uint8_t* top = from.pixels + std::size_t(y) * D * from.width;
        for (std::size_t x = 0; x < columns.size(); ++x) {
            unsigned sum = 0;
            for (int r = 0; r < D; ++r)
                sum += top[std::size_t(r) * from.width + x];
            columns[x] = std::uint16_t(sum);
        }
        std::uint8_t* out = into.pixels + std::size_t(y) * into.width;
        for (int x = 0; x < into.width; ++x) {
            unsigned sum = 0;
            for (int c = 0; c < D; ++c)
                sum += columns[std::size_t(x) * D + c];
            out[x] = std::uint8_t((sum + D * D / 2) / (D * D));
        }
    }
}

// Which source pixels one target pixel covers along one axis, and by how much: in units where
// a source pixel is `target` wide and a target pixel `source` wide, so all weights are whole.
struct Span {
    int first = 0;
    std::vector<std::uint32_t> weights;
};

std::vector<Span> spans(int source, int target) {
    std::vector<Span> result(target);
    for (int i = 0; i < target; ++i) {
        const std::int64_t begin = std::int64_t(i) * source, end = begin + source;
        Span& span = result[i];
        span.first = int(begin / target);
        for (std::int64_t j = span.first; j * target < end; ++j) {
            const std::int64_t from = std::max(begin, j * target);
            const std::int64_t to = std::min(end, (j + 1) * target);
            span.weights.push_back(std::uint32_t(to - from));
        }
    }
    return result;
}

void shrinkWeighted(const GreyPicture& from, const GreyPicture& into) {
    const std::vector<Span> columns = spans(from.width, into.width);
    const std::vector<Span> rows = spans(from.height, into.height);
    const std::uint64_t total = std::uint64_t(from.width) * std::uint64_t(from.height);
    std::vector<std::uint64_t> sums(into.width);
    for (int y = 0; y < into.height; ++y) {
        std::fill(sums.begin(), sums.end(), 0);
        const Span& row = rows[y];
        for (std::size_t r = 0; r < row.weights.size(); ++r) {
            const std::uint8_t* line = from.pixels + std::size_t(row.first + int(r)) * from.width;
            for (int x = 0; x < into.width; ++x) {
                const Span& column = columns[x];
                std::uint64_t sum = 0;
                for (std::size_t c = 0; c < column.weights.size(); ++c)
                    sum += std::uint64_t(column.weights[c]) * line[column.first + int(c)];
                sums[x] += sum * row.weights[r];
            }
        }
        std::uint8_t* out = into.pixels + std::size_t(y) * into.width;
        for (int x = 0; x < into.width; ++x)
            out[x] = std::uint8_t((sums[x] + total / 2) / total);
    }
}

} // namespace

GreyPicture greyFromBgra(int width, int height, const std::uint8_t* bgrx, std::uint8_t* grey) {
    const std::size_t count = std::size_t(width) * std::size_t(height);
    if (count < kTwoThreadPixels) {
        greyRange(bgrx, grey, count);
        return {width, height, grey};
    }
    // The second half is converted where its own colour pixels began, so that converting in
    // place never overwrites pixels the other thread has yet to read; then it moves down.
    const std::size_t half = count / 2 / 16 * 16;
    const bool inPlace = grey == bgrx;
    std::uint8_t* secondOut = inPlace ? grey + half * 4 : grey + half;
    std::thread second([&] { greyRange(bgrx + half * 4, secondOut, count - half); });
    greyRange(bgrx, grey, half);
    second.join();
    if (inPlace)
        std::memmove(grey + half, secondOut, count - half);
    return {width, height, grey};
}

GreyPicture shrinkGrey(const GreyPicture& from, int targetWidth, int targetHeight,
                       std::uint8_t* into) {
    const GreyPicture target{targetWidth, targetHeight, into};
    if (from.width == targetWidth * 2 && from.height == targetHeight * 2)
        shrinkExact<2>(from, target);
    else if (from.width == targetWidth * 3 && from.height == targetHeight * 3)
        shrinkExact<3>(from, target);
    else
        shrinkWeighted(from, target);
    return target;
}

} // namespace kavro
