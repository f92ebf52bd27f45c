/*
 * JPEG snapshots of decoded pictures (see snapshot_jpeg.h). Runs on the
 * thread that owns the encoder.
 */
#include "host/media/snapshot_jpeg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <turbojpeg.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

namespace tarq::snapshot {
namespace {

struct Layout {
	int subsampling; /* a TJSAMP_* value */
	bool full_range; /* the yuvj* formats are full range whatever color_range says */
	int planes;
};

bool layout_of(int format, Layout *layout)
{
	switch (format) {
	case AV_PIX_FMT_YUV420P:
		*layout = {TJSAMP_420, false, 3};
		return true;
	case AV_PIX_FMT_YUVJ420P:
		*layout = {TJSAMP_420, true, 3};
		return true;
	case AV_PIX_FMT_YUV422P:
		*layout = {TJSAMP_422, false, 3};
		return true;
	case AV_PIX_FMT_YUVJ422P:
		*layout = {TJSAMP_422, true, 3};
		return true;
	case AV_PIX_FMT_YUV444P:
		*layout = {TJSAMP_444, false, 3};
		return true;
	case AV_PIX_FMT_YUVJ444P:
		*layout = {TJSAMP_444, true, 3};
		return true;
	case AV_PIX_FMT_GRAY8:
		*layout = {TJSAMP_GRAY, false, 1};
		return true;
	default:
		return false;
	}
}

/*
 * Limited to full range: luma 16..235 and chroma 16..240 (centred on 128)
 * stretched to 0..255 and rounded (half away from the centre). A straight
 * loop over bytes with 16-bit arithmetic that the compiler vectorises: the
 * sample times 256, the high half of its product with a constant, a bias and
 * a shift; the constants give the rounded value exactly for each of the 256
 * samples (the tests compare them with the rounded formula for each).
 */
void expand_luma(const std::uint8_t *__restrict src, std::uint8_t *__restrict dst, int width)
{
	for (int x = 0; x < width; ++x) {
		const auto above = static_cast<std::uint16_t>((src[x] < 16 ? 16 : src[x]) - 16);
		const auto high = static_cast<std::uint16_t>(
			(static_cast<std::uint32_t>(static_cast<std::uint16_t>(above << 8)) * 9539u) >> 16);
		const auto y = static_cast<std::uint16_t>((high + 16) >> 5);
		dst[x] = static_cast<std::uint8_t>(y > 255 ? 255 : y);
	}
}

void expand_chroma(const std::uint8_t *__restrict src, std::uint8_t *__restrict dst, int width)
{
	for (int x = 0; x < width; ++x) {
		const auto high = static_cast<std::int16_t>(
			(static_cast<std::uint32_t>(static_cast<std::uint16_t>(src[x] << 8)) * 9326u) >> 16);
		const auto c = static_cast<std::int16_t>((high - 551) >> 5);
		dst[x] = static_cast<std::uint8_t>(c < 0 ? 0 : c > 255 ? 255 : c);
	}
}

void expand(const std::uint8_t *src, int src_stride, std::uint8_t *dst, int width, int height, bool luma)
{
	for (int row = 0; row < height; ++row) {
		const std::uint8_t *s = src + static_cast<std::ptrdiff_t>(row) * src_stride;
		std::uint8_t *d = dst + static_cast<std::ptrdiff_t>(row) * width;
		if (luma) {
			expand_luma(s, d, width);
		} else {
			expand_chroma(s, d, width);
		}
	}
}

} // namespace

void expand_samples(const std::uint8_t *src, std::uint8_t *dst, int count, bool luma)
{
	if (luma) {
		expand_luma(src, dst, count);
	} else {
		expand_chroma(src, dst, count);
	}
}

bool limited_range(const AVFrame *picture)
{
	Layout layout{};
	if (!layout_of(picture->format, &layout)) {
		return false;
	}
	return !layout.full_range && picture->color_range != AVCOL_RANGE_JPEG;
}

JpegEncoder::JpegEncoder(int quality) : handle_(tjInitCompress()), quality_(quality)
{
}

JpegEncoder::~JpegEncoder()
{
	if (handle_ != nullptr) {
		tjDestroy(handle_);
	}
}

bool JpegEncoder::encode(const AVFrame *picture, std::vector<unsigned char> *jpeg, std::string *error)
{
	if (handle_ == nullptr) {
		*error = "TurboJPEG could not be initialised";
		return false;
	}
	Layout layout{};
	if (!layout_of(picture->format, &layout)) {
		const char *name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture->format));
		*error = std::string("pixel format ") + (name ? name : "unknown") +
			" cannot be encoded as JPEG";
		return false;
	}
	if (picture->width <= 0 || picture->height <= 0) {
		*error = "picture has no size";
		return false;
	}
	const unsigned char *planes[3] = {};
	int strides[3] = {};
	for (int p = 0; p < layout.planes; ++p) {
		planes[p] = picture->data[p];
		strides[p] = picture->linesize[p];
		if (planes[p] == nullptr || strides[p] <= 0) {
			*error = "picture has no plane " + std::to_string(p);
			return false;
		}
	}
	if (limited_range(picture)) {
		for (int p = 0; p < layout.planes; ++p) {
			const int w = tjPlaneWidth(p, picture->width, layout.subsampling);
			const int h = tjPlaneHeight(p, picture->height, layout.subsampling);
			scratch_[p].resize(static_cast<size_t>(w) * static_cast<size_t>(h));
			expand(picture->data[p], picture->linesize[p], scratch_[p].data(), w, h, p == 0);
			planes[p] = scratch_[p].data();
			strides[p] = w;
		}
	}
	unsigned char *out = nullptr;
	unsigned long size = 0;
	if (tjCompressFromYUVPlanes(handle_, planes, picture->width, strides, picture->height,
		    layout.subsampling, &out, &size, quality_, TJFLAG_FASTDCT) != 0) {
		*error = std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle_);
		tjFree(out);
		return false;
	}
	jpeg->assign(out, out + size);
	tjFree(out);
	return true;
}

bool JpegEncoder::write(const AVFrame *picture, const std::string &path, std::string *error, Sync sync)
{
	return encode(picture, &jpeg_, error) &&
		write_file_atomically(path, jpeg_.data(), jpeg_.size(), error, sync);
}

bool write_file_atomically(const std::string &path, const unsigned char *bytes, std::size_t size,
	std::string *error, Sync sync)
{
	const std::string temp = path + ".part";
	const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0) {
		*error = "cannot create " + temp + ": " + std::strerror(errno);
		return false;
	}
	std::size_t done = 0;
	while (done < size) {
		const ssize_t n = ::write(fd, bytes + done, size - done);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n <= 0) {
			*error = "cannot write " + temp + ": " + std::strerror(n < 0 ? errno : ENOSPC);
			close(fd);
			unlink(temp.c_str());
			return false;
		}
		done += static_cast<std::size_t>(n);
	}
	const bool synced = sync == Sync::later || fsync(fd) == 0;
	const int sync_errno = errno;
	if (close(fd) != 0 || !synced) {
		*error = "cannot store " + temp + ": " + std::strerror(synced ? errno : sync_errno);
		unlink(temp.c_str());
		return false;
	}
	if (rename(temp.c_str(), path.c_str()) != 0) {
		*error = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
		unlink(temp.c_str());
		return false;
	}
	return true;
}

} // namespace tarq::snapshot
