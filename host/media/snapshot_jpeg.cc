/*
 * JPEG snapshots of decoded pictures (see snapshot_jpeg.h). Runs on the
 * thread that owns the encoder.
 */
#include "host/media/snapshot_jpeg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <turbojpeg.h>

#include "host/media/range_expansion.h"

extern "C" {
#include <jpeglib.h>
}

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

/* libjpeg's errors end the encoding by a jump back to encode_strips, with the message. */
struct JumpingErrors {
	jpeg_error_mgr mgr;
	std::jmp_buf jump;
	char text[JMSG_LENGTH_MAX];
};

void jump_on_error(j_common_ptr cinfo)
{
	auto *errors = reinterpret_cast<JumpingErrors *>(cinfo->err);
	(*cinfo->err->format_message)(cinfo, errors->text);
	std::longjmp(errors->jump, 1);
}

void no_message(j_common_ptr, int)
{
}

/*
 * The rows of one MCU row of component c, expanded into its strip: the
 * picture's samples, the last one repeated to the padded width, the last row
 * repeated below the picture.
 */
void fill_strip(const RangeExpansion &expansion, const AVFrame *picture, int c, int width, int height,
	int first_row, int rows, int padded, std::uint8_t *strip, JSAMPROW *pointers)
{
	for (int r = 0; r < rows; ++r) {
		const int row = std::min(first_row + r, height - 1);
		std::uint8_t *d = strip + static_cast<std::ptrdiff_t>(r) * padded;
		const std::uint8_t *src =
			picture->data[c] + static_cast<std::ptrdiff_t>(row) * picture->linesize[c];
		if (c == 0) {
			expansion.luma(src, d, width);
		} else {
			expansion.chroma(src, d, width);
		}
		std::memset(d + width, d[width - 1], static_cast<std::size_t>(padded - width));
		pointers[r] = d;
	}
}

/*
 * A limited-range picture straight into libjpeg's raw-data input (the same
 * codec, quality and DCT as tjCompressFromYUVPlanes), one MCU row at a time:
 * the expansion writes a strip that stays in the cache for the encoder,
 * instead of a whole expanded picture that goes out to memory and back.
 * An error jumps back to the setjmp below, as in libjpeg's own example:
 * cinfo and errors live in memory (their addresses are taken), and no C++
 * object is skipped between the setjmp and libjpeg's calls.
 */
bool encode_strips(const AVFrame *picture, const Layout &layout, int quality, const RangeExpansion &expansion,
	std::vector<std::uint8_t> *strips, unsigned char **out, unsigned long *size, std::string *error)
{
	jpeg_compress_struct cinfo{};
	JumpingErrors errors{};
	cinfo.err = jpeg_std_error(&errors.mgr);
	errors.mgr.error_exit = jump_on_error;
	errors.mgr.emit_message = no_message;
	if (setjmp(errors.jump) != 0) {
		*error = std::string("JPEG encoding failed: ") + errors.text;
		jpeg_destroy_compress(&cinfo);
		return false;
	}
	jpeg_create_compress(&cinfo);
	jpeg_mem_dest(&cinfo, out, size);
	cinfo.image_width = static_cast<JDIMENSION>(picture->width);
	cinfo.image_height = static_cast<JDIMENSION>(picture->height);
	cinfo.input_components = layout.planes;
	cinfo.in_color_space = layout.planes == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
	jpeg_set_defaults(&cinfo);
	jpeg_set_quality(&cinfo, quality, TRUE);
	cinfo.dct_method = JDCT_IFAST;
	cinfo.raw_data_in = TRUE;
	if (layout.planes == 3) {
		cinfo.comp_info[0].h_samp_factor = layout.subsampling == TJSAMP_444 ? 1 : 2;
		cinfo.comp_info[0].v_samp_factor = layout.subsampling == TJSAMP_420 ? 2 : 1;
		for (int c = 1; c < 3; ++c) {
			cinfo.comp_info[c].h_samp_factor = 1;
			cinfo.comp_info[c].v_samp_factor = 1;
		}
	}
	jpeg_start_compress(&cinfo, TRUE);
	JSAMPROW rows[3][2 * DCTSIZE];
	JSAMPARRAY planes[3] = {rows[0], rows[1], rows[2]};
	int padded[3] = {};
	for (int c = 0; c < layout.planes; ++c) {
		const jpeg_component_info &comp = cinfo.comp_info[c];
		padded[c] = static_cast<int>(comp.width_in_blocks) * DCTSIZE;
		strips[c].resize(static_cast<std::size_t>(padded[c]) *
			static_cast<std::size_t>(comp.v_samp_factor * DCTSIZE));
	}
	const int group = cinfo.max_v_samp_factor * DCTSIZE;
	while (cinfo.next_scanline < cinfo.image_height) {
		for (int c = 0; c < layout.planes; ++c) {
			const jpeg_component_info &comp = cinfo.comp_info[c];
			const int p = layout.planes == 1 ? 0 : c;
			const int width = tjPlaneWidth(p, picture->width,
				layout.planes == 1 ? TJSAMP_GRAY : layout.subsampling);
			const int height = tjPlaneHeight(p, picture->height,
				layout.planes == 1 ? TJSAMP_GRAY : layout.subsampling);
			const int first = static_cast<int>(cinfo.next_scanline) * comp.v_samp_factor /
				cinfo.max_v_samp_factor;
			fill_strip(expansion, picture, c, width, height, first, comp.v_samp_factor * DCTSIZE,
				padded[c], strips[c].data(), rows[c]);
		}
		/* The next MCU row's samples are fetched from memory while this one is encoded. */
		const int next = static_cast<int>(cinfo.next_scanline) + group;
		for (int c = 0; c < layout.planes && next < picture->height; ++c) {
			const jpeg_component_info &comp = cinfo.comp_info[c];
			const int first = next * comp.v_samp_factor / cinfo.max_v_samp_factor;
			const int last = std::min(first + comp.v_samp_factor * DCTSIZE,
				tjPlaneHeight(layout.planes == 1 ? 0 : c, picture->height,
					layout.planes == 1 ? TJSAMP_GRAY : layout.subsampling));
			const int bytes = static_cast<int>(comp.width_in_blocks) * DCTSIZE;
			for (int row = first; row < last; ++row) {
				const std::uint8_t *src = picture->data[c] +
					static_cast<std::ptrdiff_t>(row) * picture->linesize[c];
				for (int at = 0; at < bytes; at += 64) {
					__builtin_prefetch(src + at);
				}
			}
		}
		jpeg_write_raw_data(&cinfo, planes, static_cast<JDIMENSION>(group));
	}
	jpeg_finish_compress(&cinfo);
	jpeg_destroy_compress(&cinfo);
	return true;
}

} // namespace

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

void JpegEncoder::Free::operator()(unsigned char *bytes) const
{
	tjFree(bytes);
}

bool JpegEncoder::encode(const AVFrame *picture, std::vector<unsigned char> *jpeg, std::string *error)
{
	if (!encode_in_place(picture, error)) {
		return false;
	}
	jpeg->assign(out_.get(), out_.get() + size_);
	return true;
}

bool JpegEncoder::write(const AVFrame *picture, const std::string &path, std::string *error, Sync sync)
{
	return encode_in_place(picture, error) && write_file_atomically(path, out_.get(), size_, error, sync);
}

bool JpegEncoder::encode_in_place(const AVFrame *picture, std::string *error)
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
	const unsigned long bound = tjBufSize(picture->width, picture->height, layout.subsampling);
	if (bound == static_cast<unsigned long>(-1) || bound > static_cast<unsigned long>(INT_MAX)) {
		*error = "picture too large for a JPEG (" + std::to_string(picture->width) + "x" +
			std::to_string(picture->height) + ")";
		return false;
	}
	if (bound > capacity_) {
		out_.reset(tjAlloc(static_cast<int>(bound)));
		capacity_ = out_ ? bound : 0;
		if (!out_) {
			*error = "no memory for a JPEG of " + std::to_string(bound) + " bytes";
			return false;
		}
	}
	unsigned char *out = out_.get();
	unsigned long size = capacity_;
	if (limited_range(picture)) {
		if (!encode_strips(picture, layout, quality_, range_expansion(), strips_, &out, &size,
			    error)) {
			return false;
		}
		if (out != out_.get()) {
			/* libjpeg outgrew the bound and moved the JPEG to a buffer of its own (malloc'd, as ours). */
			out_.reset(out);
			capacity_ = size;
		}
		size_ = size;
		return true;
	}
	/* The buffer holds TurboJPEG's bound for this picture: it is never reallocated. */
	if (tjCompressFromYUVPlanes(handle_, planes, picture->width, strides, picture->height,
		    layout.subsampling, &out, &size, quality_, TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0) {
		*error = std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle_);
		return false;
	}
	size_ = size;
	return true;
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
