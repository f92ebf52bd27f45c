/*
 * Test clips: a temporary directory, clips made in it with the ffmpeg
 * program (testsrc2 pictures, encoded as a case asks), clips joined one after
 * the other, and the packets of a clip read back as host frames.
 *
 * Clips are short and small, so a test makes the ones it needs. H.264, HEVC
 * and MPEG-4 go into MPEG-TS, which carries their parameters in-band at every
 * key frame; MJPEG into Matroska.
 *
 * Runs on the test's thread. Programs linking this link PkgConfig::LIBAV.
 */
#ifndef TARQ_TESTS_SUPPORT_CLIPS_H
#define TARQ_TESTS_SUPPORT_CLIPS_H

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "host/core/obj2.h"
#include "host/media/frame.h"

namespace tarq::test {

/* A directory under /tmp, removed with its contents when it goes. */
class TempDir {
public:
	explicit TempDir(const char *prefix = "tarq-test")
	{
		std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
		if (mkdtemp(pattern.data()))
			path_ = pattern;
	}
	~TempDir()
	{
		std::error_code ignored;
		if (!path_.empty())
			std::filesystem::remove_all(path_, ignored);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	/* "" when the directory could not be made. */
	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

struct ClipRecipe {
	std::string codec = "h264"; /* "h264", "hevc", "mpeg4" or "mjpeg" */
	int width = 320;
	int height = 240;
	int fps = 25;
	double seconds = 2;
	int gop = 25;    /* frames from one key frame to the next */
	int bframes = 0; /* B-frames between references (h264, hevc, mpeg4) */
};

/* Runs a shell command, its output into log; true when it exits with 0. */
inline bool run(const std::string &command, const std::string &log, std::string *error)
{
	const int status = std::system((command + " >" + log + " 2>&1").c_str());
	if (status == 0)
		return true;
	if (error) {
		std::ifstream in(log);
		std::stringstream text;
		text << in.rdbuf();
		*error = command + " failed (status " + std::to_string(status) + "): " + text.str();
	}
	return false;
}

/* The file of the clip made in dir as name (without extension), or "" and *error. */
inline std::string make_clip(const TempDir &dir, const std::string &name, const ClipRecipe &recipe,
	std::string *error = nullptr)
{
	std::ostringstream encoder;
	std::string extension = ".ts";
	const std::string gop = std::to_string(recipe.gop);
	const std::string bf = std::to_string(recipe.bframes);
	if (recipe.codec == "h264") {
		encoder << "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -x264-params keyint=" << gop
			<< ":min-keyint=" << gop << ":scenecut=0:bframes=" << bf << ":log-level=error";
	} else if (recipe.codec == "hevc") {
		encoder << "-c:v libx265 -preset ultrafast -pix_fmt yuv420p -x265-params keyint=" << gop
			<< ":min-keyint=" << gop << ":scenecut=0:bframes=" << bf << ":log-level=error";
	} else if (recipe.codec == "mpeg4") {
		encoder << "-c:v mpeg4 -q:v 5 -g " << gop << " -bf " << bf;
	} else if (recipe.codec == "mjpeg") {
		encoder << "-c:v mjpeg -q:v 5 -pix_fmt yuvj420p";
		extension = ".mkv";
	} else {
		if (error)
			*error = "no clip recipe for codec " + recipe.codec;
		return "";
	}
	const std::string path = dir.file(name + extension);
	std::ostringstream command;
	command << "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size="
		<< recipe.width << "x" << recipe.height << ":rate=" << recipe.fps
		<< ":duration=" << recipe.seconds << " " << encoder.str() << " " << path;
	return run(command.str(), dir.file(name + ".log"), error) ? path : "";
}

/* The clips of parts played one after the other (ffmpeg's concat demuxer, no re-encoding). */
inline std::string join_clips(const TempDir &dir, const std::string &name,
	const std::vector<std::string> &parts, std::string *error = nullptr)
{
	const std::string list = dir.file(name + ".txt");
	{
		std::ofstream out(list);
		for (const auto &part : parts)
			out << "file '" << part << "'\n";
	}
	const std::string extension = std::filesystem::path(parts.empty() ? ".ts" : parts[0]).extension();
	const std::string path = dir.file(name + extension);
	const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f concat -safe 0 -i " +
		list + " -c copy " + path;
	return run(command, dir.file(name + ".log"), error) ? path : "";
}

inline tarq_codec codec_of(AVCodecID id)
{
	switch (id) {
	case AV_CODEC_ID_H264:
		return TARQ_CODEC_H264;
	case AV_CODEC_ID_HEVC:
		return TARQ_CODEC_HEVC;
	case AV_CODEC_ID_MPEG4:
		return TARQ_CODEC_M4V;
	case AV_CODEC_ID_MJPEG:
		return TARQ_CODEC_MJPG;
	default:
		return TARQ_CODEC_UNKNOWN;
	}
}

/*
 * The video packets of a clip as frames of stream, in file order, each with
 * its pts in µs (or its index at fps, when the file gives none), key flag,
 * codec and the stream's size. Empty and *error when the file cannot be read.
 */
inline std::vector<obj2::Ref<tarq_frame>> read_frames(const std::string &path,
	tarq_stream_num stream = TARQ_STREAM_FULL, std::string *error = nullptr)
{
	std::vector<obj2::Ref<tarq_frame>> frames;
	AVFormatContext *input = nullptr;
	int err = avformat_open_input(&input, path.c_str(), nullptr, nullptr);
	if (err == 0)
		err = avformat_find_stream_info(input, nullptr);
	const int video = err < 0 ? err : av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
	if (video < 0) {
		if (error)
			*error = "cannot read " + path + ": " + std::to_string(video);
		avformat_close_input(&input);
		return frames;
	}
	const AVStream *s = input->streams[video];
	const AVRational fps = s->avg_frame_rate.num > 0 ? s->avg_frame_rate : AVRational{25, 1};
	AVPacket *packet = av_packet_alloc();
	while (av_read_frame(input, packet) >= 0) {
		if (packet->stream_index != video) {
			av_packet_unref(packet);
			continue;
		}
		tarq::frames::Info info;
		info.stream = stream;
		info.codec = codec_of(s->codecpar->codec_id);
		info.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
		info.width = s->codecpar->width;
		info.height = s->codecpar->height;
		info.timestamp_us = packet->pts != AV_NOPTS_VALUE
			? av_rescale_q(packet->pts, s->time_base, AVRational{1, 1000000})
			: av_rescale_q(static_cast<int64_t>(frames.size()), av_inv_q(fps),
				  AVRational{1, 1000000});
		frames.emplace_back(tarq::frames::create(info, packet));
		av_packet_unref(packet);
	}
	av_packet_free(&packet);
	avformat_close_input(&input);
	return frames;
}

} // namespace tarq::test

#endif /* TARQ_TESTS_SUPPORT_CLIPS_H */
