/*
 * JPEG snapshots of decoded pictures, with libjpeg-turbo, from the picture's
 * own YUV planes.
 *
 * A JpegEncoder belongs to one thread (the snapshot worker): it keeps its
 * TurboJPEG handle, its strips and its JPEG buffer from one picture to the
 * next. A full-range picture goes to TurboJPEG in place. A limited-range one
 * (decoded H.264 and HEVC are, with color_range unknown) is expanded to full
 * range, since a JPEG is full range and black would otherwise come out grey:
 * one MCU row at a time into a small strip that libjpeg encodes while it is
 * still in the cache (the same codec, quality and DCT; the expansion in
 * range_expansion.h). The file appears whole or not at all: the JPEG is
 * written to a temporary name beside it, synced (or left for a later sync of
 * the whole batch, Sync::later), and renamed.
 */
#ifndef TARQ_HOST_SNAPSHOT_JPEG_H
#define TARQ_HOST_SNAPSHOT_JPEG_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
struct AVFrame;
}

namespace tarq::snapshot {

/* now: fsync before the rename; later: the caller syncs a batch (sync_filesystem) before it names the files. */
enum class Sync {
	now,
	later,
};

class JpegEncoder {
public:
	explicit JpegEncoder(int quality = 85);
	~JpegEncoder();
	JpegEncoder(const JpegEncoder &) = delete;
	JpegEncoder &operator=(const JpegEncoder &) = delete;

	/*
	 * Encodes picture into jpeg (replacing its contents). Planar 8-bit YUV
	 * 4:2:0, 4:2:2 and 4:4:4 (yuv* and yuvj*) and gray pictures are taken;
	 * anything else fails with a text that names the pixel format.
	 */
	bool encode(const AVFrame *picture, std::vector<unsigned char> *jpeg, std::string *error);

	/*
	 * encode, then writes the JPEG to path (mode 0600, never through a
	 * symbolic link, an existing file replaced whole).
	 */
	bool write(const AVFrame *picture, const std::string &path, std::string *error,
		Sync sync = Sync::now);

	/* The size of the last JPEG made, in bytes. */
	std::size_t last_size() const { return size_; }

private:
	struct Free {
		void operator()(unsigned char *bytes) const;
	};
	/* Encodes picture into out_, whose first size_ bytes are then the JPEG. */
	bool encode_in_place(const AVFrame *picture, std::string *error);

	void *handle_ = nullptr;
	int quality_;
	std::vector<std::uint8_t> strips_[3]; /* one MCU row of each component, expanded */
	/*
	 * The JPEG's buffer, kept from one picture to the next: TurboJPEG's bound
	 * for the largest picture so far, so that no encoding grows it (nor
	 * faults its pages in again). Only the pages a JPEG fills are resident.
	 */
	std::unique_ptr<unsigned char, Free> out_;
	unsigned long capacity_ = 0;
	std::size_t size_ = 0;
};

/*
 * True when picture's samples use the limited (16-235) range and must be
 * expanded for a JPEG.
 */
bool limited_range(const AVFrame *picture);

/* Writes bytes to path as above: a temporary file beside it, fsync (unless later), rename. */
bool write_file_atomically(const std::string &path, const unsigned char *bytes, std::size_t size,
	std::string *error, Sync sync = Sync::now);

} // namespace tarq::snapshot

#endif /* TARQ_HOST_SNAPSHOT_JPEG_H */
