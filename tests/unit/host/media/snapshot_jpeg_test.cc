// JPEG snapshots: the range a picture's samples use decides whether they are
// expanded, the file appears whole or not at all, and unsupported pictures
// are refused with a reason. Each JPEG is decoded again with TurboJPEG and
// its samples compared with what the picture showed.
#include "host/media/snapshot_jpeg.h"

#include "host/media/range_expansion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

namespace {

struct FrameDeleter {
	void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

// Left half dark, right half bright, neutral chroma.
Frame make_picture(AVPixelFormat format, AVColorRange range, int dark, int bright)
{
	Frame f(av_frame_alloc());
	f->format = format;
	f->width = 64;
	f->height = 32;
	f->color_range = range;
	if (av_frame_get_buffer(f.get(), 0) != 0) {
		return nullptr;
	}
	for (int y = 0; y < f->height; ++y) {
		for (int x = 0; x < f->width; ++x) {
			f->data[0][y * f->linesize[0] + x] =
				static_cast<uint8_t>(x < f->width / 2 ? dark : bright);
		}
	}
	for (int p = 1; p < 3 && f->data[p] != nullptr; ++p) {
		const int rows = AV_CEIL_RSHIFT(f->height, av_pix_fmt_desc_get(format)->log2_chroma_h);
		for (int y = 0; y < rows; ++y) {
			memset(f->data[p] + y * f->linesize[p], 128, static_cast<size_t>(f->linesize[p]));
		}
	}
	return f;
}

// The luma of the decoded JPEG at the middle of each half.
bool decoded_luma(const std::vector<unsigned char> &jpeg, int *left, int *right, int *width, int *height)
{
	tjhandle tj = tjInitDecompress();
	int subsamp = 0;
	int colorspace = 0;
	if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), width, height, &subsamp, &colorspace) != 0) {
		tjDestroy(tj);
		return false;
	}
	std::vector<unsigned char> gray(static_cast<size_t>(*width) * static_cast<size_t>(*height));
	const int rc =
		tjDecompress2(tj, jpeg.data(), jpeg.size(), gray.data(), *width, 0, *height, TJPF_GRAY, 0);
	tjDestroy(tj);
	const int row = *height / 2;
	*left = gray[static_cast<size_t>(row * *width + *width / 4)];
	*right = gray[static_cast<size_t>(row * *width + 3 * *width / 4)];
	return rc == 0;
}

class SnapshotJpeg : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/snapshot-jpeg.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
	}
	void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
	std::string dir_;
};

TEST_F(SnapshotJpeg, RangeDecidesWhetherSamplesAreExpanded)
{
	static const struct {
		const char *name;
		AVPixelFormat format;
		AVColorRange range;
		int expect_dark, expect_bright;
	} cases[] = {
		{"limited 4:2:0, range unknown (decoded H.264)", AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED,
			0, 255},
		{"limited 4:2:0, range said", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 0, 255},
		{"yuv420p marked full range", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, 16, 235},
		{"yuvj420p (decoded MJPEG)", AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED, 16, 235},
		{"limited 4:2:2", AV_PIX_FMT_YUV422P, AVCOL_RANGE_UNSPECIFIED, 0, 255},
		{"yuvj422p", AV_PIX_FMT_YUVJ422P, AVCOL_RANGE_JPEG, 16, 235},
		{"limited 4:4:4", AV_PIX_FMT_YUV444P, AVCOL_RANGE_UNSPECIFIED, 0, 255},
		{"gray, full range", AV_PIX_FMT_GRAY8, AVCOL_RANGE_JPEG, 16, 235},
	};
	tarq::snapshot::JpegEncoder encoder;
	for (const auto &t : cases) {
		Frame picture = make_picture(t.format, t.range, 16, 235);
		ASSERT_TRUE(picture) << t.name;
		std::vector<unsigned char> jpeg;
		std::string error;
		ASSERT_TRUE(encoder.encode(picture.get(), &jpeg, &error)) << t.name << ": " << error;
		int left = -1, right = -1, width = 0, height = 0;
		ASSERT_TRUE(decoded_luma(jpeg, &left, &right, &width, &height)) << t.name;
		EXPECT_EQ(width, 64) << t.name;
		EXPECT_EQ(height, 32) << t.name;
		EXPECT_NEAR(left, t.expect_dark, 3) << t.name;
		EXPECT_NEAR(right, t.expect_bright, 3) << t.name;
		// The picture itself is read, never changed.
		EXPECT_EQ(picture->data[0][picture->linesize[0] * 5 + 3], 16) << t.name;
	}
}

/* The table that the expansion once looked samples up in: limited to full range, rounded half away from the centre. */
int reference(int v, bool luma)
{
	const int x = luma ? ((v - 16) * 255 * 2 + 219) / (219 * 2)
			   : 128 + ((v - 128) * 255 * 2 + (v >= 128 ? 224 : -224)) / (224 * 2);
	return x < 0 ? 0 : x > 255 ? 255 : x;
}

TEST_F(SnapshotJpeg, RangeExpansionEqualsTheTableForEverySample)
{
	/* Every value, at odd offsets and lengths, so that the vector loops' heads and tails are met too. */
	std::vector<std::uint8_t> row(256 * 3 + 7);
	for (std::size_t i = 0; i < row.size(); ++i) {
		row[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
	}
	const std::vector<tarq::snapshot::RangeExpansion> variants = tarq::snapshot::range_expansions();
	ASSERT_FALSE(variants.empty());
	EXPECT_STREQ(variants.front().name, "portable");
	/* The chosen one is one of those this machine runs. */
	EXPECT_STREQ(tarq::snapshot::range_expansion().name, variants.back().name);
	for (const tarq::snapshot::RangeExpansion &variant : variants) {
		for (const bool luma : {true, false}) {
			const auto expand = luma ? variant.luma : variant.chroma;
			const std::string what = std::string(variant.name) + (luma ? " luma " : " chroma ");
			for (const int count : {1, 15, 31, 32, 33, 63, static_cast<int>(row.size()) - 5}) {
				for (const int start : {0, 1, 5}) {
					std::vector<std::uint8_t> out(static_cast<std::size_t>(count) + 1,
						0xA5);
					expand(row.data() + start, out.data(), count);
					for (int i = 0; i < count; ++i) {
						const int v = row[static_cast<std::size_t>(start + i)];
						ASSERT_EQ(out[static_cast<std::size_t>(i)],
							reference(v, luma))
							<< what << v << " of " << count << " from " << start;
					}
					ASSERT_EQ(out.back(), 0xA5) << what << "wrote past " << count;
				}
			}
			std::vector<std::uint8_t> all(256), out(256);
			for (int v = 0; v < 256; ++v) {
				all[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
			}
			expand(all.data(), out.data(), 256);
			for (int v = 0; v < 256; ++v) {
				EXPECT_EQ(out[static_cast<std::size_t>(v)], reference(v, luma)) << what << v;
			}
		}
	}
}

/* Limited range at sizes that are no multiple of the JPEG's blocks: edges padded, every row and column kept. */
TEST_F(SnapshotJpeg, AnyLimitedRangeSizeIsEncodedWhole)
{
	static const struct {
		AVPixelFormat format;
		int width, height;
	} cases[] = {
		{AV_PIX_FMT_YUV420P, 1, 1},
		{AV_PIX_FMT_YUV420P, 17, 9},
		{AV_PIX_FMT_YUV420P, 50, 30},
		{AV_PIX_FMT_YUV422P, 33, 7},
		{AV_PIX_FMT_YUV444P, 9, 17},
	};
	tarq::snapshot::JpegEncoder encoder;
	for (const auto &c : cases) {
		const std::string name = std::string(av_get_pix_fmt_name(c.format)) + " " +
			std::to_string(c.width) + "x" + std::to_string(c.height);
		Frame f(av_frame_alloc());
		f->format = c.format;
		f->width = c.width;
		f->height = c.height;
		f->color_range = AVCOL_RANGE_MPEG;
		ASSERT_EQ(av_frame_get_buffer(f.get(), 0), 0) << name;
		/* Limited-range white luma, neutral chroma: the JPEG's every sample is full white. */
		const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(c.format);
		for (int p = 0; p < 3; ++p) {
			const int rows = p ? AV_CEIL_RSHIFT(c.height, d->log2_chroma_h) : c.height;
			for (int y = 0; y < rows; ++y) {
				memset(f->data[p] + y * f->linesize[p], p ? 128 : 235,
					static_cast<size_t>(f->linesize[p]));
			}
		}
		std::vector<unsigned char> jpeg;
		std::string error;
		ASSERT_TRUE(encoder.encode(f.get(), &jpeg, &error)) << name << ": " << error;
		tjhandle tj = tjInitDecompress();
		int width = 0, height = 0, sub = 0, space = 0;
		ASSERT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height, &sub, &space), 0)
			<< name;
		std::vector<unsigned char> gray(static_cast<size_t>(width) * static_cast<size_t>(height));
		EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), gray.data(), width, 0, height,
				  TJPF_GRAY, 0),
			0)
			<< name;
		tjDestroy(tj);
		EXPECT_EQ(width, c.width) << name;
		EXPECT_EQ(height, c.height) << name;
		EXPECT_GE(*std::min_element(gray.begin(), gray.end()), 250)
			<< name << ": an edge came out dark";
	}
}

/* Decoded back to its planes, as the JPEG holds them (no colour conversion). */
std::vector<unsigned char> decoded_planes(const std::vector<unsigned char> &jpeg)
{
	tjhandle tj = tjInitDecompress();
	int width = 0, height = 0, sub = 0, space = 0;
	std::vector<unsigned char> planes;
	if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height, &sub, &space) == 0) {
		planes.resize(tjBufSizeYUV2(width, 1, height, sub));
		if (tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), planes.data(), width, 1, height, 0) !=
			0) {
			planes.clear();
		}
	}
	tjDestroy(tj);
	return planes;
}

/*
 * A limited-range picture, expanded a strip at a time by the fastest variant,
 * decodes to the very samples of TurboJPEG's encoding of the same picture
 * expanded beforehand by the portable loop. Sizes in an order that makes the
 * encoder's buffers shrink and grow again.
 */
TEST_F(SnapshotJpeg, StripsDecodeAsTurboJpegOnExpandedPlanes)
{
	static const struct {
		AVPixelFormat format;
		int width, height;
	} cases[] = {
		{AV_PIX_FMT_YUV420P, 203, 76},
		{AV_PIX_FMT_YUV420P, 31, 18},
		{AV_PIX_FMT_YUV422P, 130, 41},
		{AV_PIX_FMT_YUV444P, 67, 33},
		{AV_PIX_FMT_GRAY8, 100, 9},
		{AV_PIX_FMT_YUV420P, 320, 96},
	};
	const tarq::snapshot::RangeExpansion portable = tarq::snapshot::range_expansions().front();
	tarq::snapshot::JpegEncoder encoder;
	unsigned seed = 12345;
	for (const auto &c : cases) {
		const std::string name = std::string(av_get_pix_fmt_name(c.format)) + " " +
			std::to_string(c.width) + "x" + std::to_string(c.height);
		Frame limited(av_frame_alloc());
		Frame full(av_frame_alloc());
		for (AVFrame *f : {limited.get(), full.get()}) {
			f->format = c.format;
			f->width = c.width;
			f->height = c.height;
			ASSERT_EQ(av_frame_get_buffer(f, 0), 0) << name;
		}
		limited->color_range = AVCOL_RANGE_MPEG;
		full->color_range = AVCOL_RANGE_JPEG;
		/*
		 * Every value from 0 to 255 in detail the encoder must keep, out of
		 * range ones too. TurboJPEG reads a plane to a whole number of
		 * chroma samples (a column past an odd width): whole rows are
		 * filled. (Past an odd height, a row past the plane: 4:2:0 heights
		 * here are even.)
		 */
		const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(c.format);
		for (int p = 0; p < 3 && limited->data[p] != nullptr; ++p) {
			ASSERT_EQ(limited->linesize[p], full->linesize[p]) << name;
			const int w = limited->linesize[p];
			const int rows = p ? AV_CEIL_RSHIFT(c.height, d->log2_chroma_h) : c.height;
			for (int y = 0; y < rows; ++y) {
				std::uint8_t *row = limited->data[p] + y * limited->linesize[p];
				for (int x = 0; x < w; ++x) {
					seed = seed * 1103515245u + 12345u;
					row[x] = static_cast<std::uint8_t>(seed >> 16);
				}
				(p ? portable.chroma : portable.luma)(row,
					full->data[p] + y * full->linesize[p], w);
			}
		}
		std::vector<unsigned char> strips, turbojpeg;
		std::string error;
		ASSERT_TRUE(encoder.encode(limited.get(), &strips, &error)) << name << ": " << error;
		ASSERT_TRUE(encoder.encode(full.get(), &turbojpeg, &error)) << name << ": " << error;
		const std::vector<unsigned char> ours = decoded_planes(strips);
		ASSERT_FALSE(ours.empty()) << name;
		EXPECT_TRUE(ours == decoded_planes(turbojpeg)) << name << ": the decoded samples differ";
	}
}

TEST_F(SnapshotJpeg, FileAppearsWholeWithOwnerOnlyMode)
{
	Frame picture = make_picture(AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, 16, 235);
	tarq::snapshot::JpegEncoder encoder;
	const std::string path = dir_ + "/event-0.jpg";
	std::string error;
	ASSERT_TRUE(encoder.write(picture.get(), path, &error)) << error;

	struct stat st {};
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_NE(access((path + ".part").c_str(), F_OK), 0) << "temporary file left behind";
	std::ifstream in(path, std::ios::binary);
	std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
		std::istreambuf_iterator<char>());
	ASSERT_GE(bytes.size(), 4u);
	EXPECT_EQ(bytes[0], 0xFF);
	EXPECT_EQ(bytes[1], 0xD8);
	EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
	EXPECT_EQ(bytes[bytes.size() - 1], 0xD9);
}

TEST_F(SnapshotJpeg, RefusalsNameTheirReasonAndLeaveNoFile)
{
	Frame nv12 = make_picture(AV_PIX_FMT_NV12, AVCOL_RANGE_UNSPECIFIED, 16, 235);
	Frame good = make_picture(AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, 16, 235);
	const std::string planted = dir_ + "/planted.jpg";
	ASSERT_EQ(symlink("/tmp/snapshot-jpeg-target-must-not-exist", (planted + ".part").c_str()), 0);

	static const struct {
		const char *name;
		bool use_nv12;
		std::string path;
		const char *reason;
	} cases[] = {
		{"unsupported pixel format", true, dir_ + "/nv12.jpg", "nv12"},
		{"directory missing", false, dir_ + "/missing/x.jpg", "cannot create"},
		{"temporary name planted as a link", false, planted, "cannot create"},
	};
	tarq::snapshot::JpegEncoder encoder;
	for (const auto &t : cases) {
		std::string error;
		EXPECT_FALSE(encoder.write(t.use_nv12 ? nv12.get() : good.get(), t.path, &error)) << t.name;
		EXPECT_NE(error.find(t.reason), std::string::npos) << t.name << ": " << error;
		EXPECT_NE(access(t.path.c_str(), F_OK), 0) << t.name;
	}
	EXPECT_NE(access("/tmp/snapshot-jpeg-target-must-not-exist", F_OK), 0);
}

} // namespace
