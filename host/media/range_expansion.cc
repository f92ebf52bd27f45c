/*
 * The range expansion's variants (see range_expansion.h): a portable byte
 * loop that the compiler vectorises for the baseline (SSE2 on x86-64), and
 * on x86 an AVX2 one written with intrinsics, compiled for AVX2 by a target
 * attribute and called only where the CPU has it.
 */
#include "host/media/range_expansion.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TARQ_RANGE_EXPANSION_X86 1
#endif

namespace tarq::snapshot {
namespace {

/*
 * A straight loop over bytes with 16-bit arithmetic that the compiler
 * vectorises: the sample times 256, the high half of its product with a
 * constant, a bias and a shift; the constants give the rounded value exactly
 * for each of the 256 samples (the tests compare them with the rounded
 * formula for each).
 */
void portable_luma(const std::uint8_t *__restrict src, std::uint8_t *__restrict dst, int count)
{
	for (int x = 0; x < count; ++x) {
		const auto above = static_cast<std::uint16_t>((src[x] < 16 ? 16 : src[x]) - 16);
		const auto high = static_cast<std::uint16_t>(
			(static_cast<std::uint32_t>(static_cast<std::uint16_t>(above << 8)) * 9539u) >> 16);
		/* Signed, so that the bound is one signed minimum (SSE2 has no unsigned one for 16 bits). */
		const auto y = static_cast<std::int16_t>((high + 16) >> 5);
		dst[x] = static_cast<std::uint8_t>(y < 255 ? y : 255);
	}
}

void portable_chroma(const std::uint8_t *__restrict src, std::uint8_t *__restrict dst, int count)
{
	for (int x = 0; x < count; ++x) {
		const auto high = static_cast<std::uint16_t>(
			(static_cast<std::uint32_t>(static_cast<std::uint16_t>(src[x] << 8)) * 9326u) >> 16);
		/* Below the bias it is negative: 16-bit signed throughout, bounded by signed minimum and maximum. */
		const auto c = static_cast<std::int16_t>(static_cast<std::int16_t>(high - 551) >> 5);
		const std::int16_t above = c < 0 ? 0 : c;
		dst[x] = static_cast<std::uint8_t>(above < 255 ? above : 255);
	}
}

#if TARQ_RANGE_EXPANSION_X86

/*
 * The portable loop's arithmetic folded into one rounding multiply:
 * ((t * 9539 >> 8) + 16) >> 5 is (t * 9539 + 4096) >> 13, which is
 * _mm256_mulhrs_epi16 (a * b + 2^14 >> 15) of 4t and 9539. The subtraction
 * of 16 saturates at 0, and the pack saturates at 255. 32 samples a step,
 * the rest by the portable loop.
 */
__attribute__((target("avx2"))) void avx2_luma(const std::uint8_t *src, std::uint8_t *dst, int count)
{
	const __m256i sixteen = _mm256_set1_epi8(16);
	const __m256i zero = _mm256_setzero_si256();
	const __m256i gain = _mm256_set1_epi16(9539);
	int x = 0;
	for (; x + 32 <= count; x += 32) {
		const __m256i t =
			_mm256_subs_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + x)),
				sixteen);
		/* The unpacks and the pack each work within 128-bit lanes, so the order comes back as it was. */
		const __m256i low =
			_mm256_mulhrs_epi16(_mm256_slli_epi16(_mm256_unpacklo_epi8(t, zero), 2), gain);
		const __m256i high =
			_mm256_mulhrs_epi16(_mm256_slli_epi16(_mm256_unpackhi_epi8(t, zero), 2), gain);
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + x), _mm256_packus_epi16(low, high));
	}
	portable_luma(src + x, dst + x, count - x);
}

/*
 * Centred on 128: with s = sample - 128, the portable loop's value is
 * ((s * 9326 + 4096) >> 13) + 128, the rounding multiply of 4s and 9326.
 * The sample with its top bit flipped is s as a signed byte; unpacked into
 * the high byte of a 16-bit lane and shifted right by 6 it is 4s. The signed
 * pack bounds the result to -128..127, and the flip back adds the 128.
 */
__attribute__((target("avx2"))) void avx2_chroma(const std::uint8_t *src, std::uint8_t *dst, int count)
{
	const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
	const __m256i zero = _mm256_setzero_si256();
	const __m256i gain = _mm256_set1_epi16(9326);
	int x = 0;
	for (; x + 32 <= count; x += 32) {
		const __m256i s =
			_mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + x)),
				flip);
		const __m256i low =
			_mm256_mulhrs_epi16(_mm256_srai_epi16(_mm256_unpacklo_epi8(zero, s), 6), gain);
		const __m256i high =
			_mm256_mulhrs_epi16(_mm256_srai_epi16(_mm256_unpackhi_epi8(zero, s), 6), gain);
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + x),
			_mm256_xor_si256(_mm256_packs_epi16(low, high), flip));
	}
	portable_chroma(src + x, dst + x, count - x);
}

bool has_avx2()
{
	__builtin_cpu_init();
	return __builtin_cpu_supports("avx2");
}

#endif

constexpr RangeExpansion portable{"portable", portable_luma, portable_chroma};
#if TARQ_RANGE_EXPANSION_X86
constexpr RangeExpansion avx2{"avx2", avx2_luma, avx2_chroma};
#endif

} // namespace

const RangeExpansion &range_expansion()
{
	static const RangeExpansion chosen = [] {
		const std::vector<RangeExpansion> all = range_expansions();
		return all.back();
	}();
	return chosen;
}

std::vector<RangeExpansion> range_expansions()
{
	std::vector<RangeExpansion> all{portable};
#if TARQ_RANGE_EXPANSION_X86
	if (has_avx2()) {
		all.push_back(avx2);
	}
#endif
	return all;
}

} // namespace tarq::snapshot
