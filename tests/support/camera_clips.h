/*
 * Test clips made for the run with the ffmpeg program from its test
 * sources, in a temporary directory that goes with the ClipDir.
 * The container follows the file name's extension.
 */
#ifndef TARQ_TESTS_SUPPORT_CAMERA_CLIPS_H
#define TARQ_TESTS_SUPPORT_CAMERA_CLIPS_H

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarq::test {

struct Clip {
	std::string file;    /* name in the directory; its extension picks the container */
	std::string encoder; /* libx264, libx265, mpeg4, mjpeg */
	int frames = 25;
	int gop = 25; /* key frame every gop frames */
	std::string rate = "25";
	std::string size = "160x120";
	bool audio = false; /* an AAC tone as well */
};

class ClipDir {
public:
	ClipDir()
	{
		char pattern[] = "/tmp/tarq-clips-XXXXXX";
		const char *made = mkdtemp(pattern);
		dir_ = made ? made : "";
	}
	~ClipDir()
	{
		std::error_code ec;
		if (!dir_.empty())
			std::filesystem::remove_all(dir_, ec);
	}
	ClipDir(const ClipDir &) = delete;
	ClipDir &operator=(const ClipDir &) = delete;

	const std::string &path() const { return dir_; }

	/* The clip's path, or "" when ffmpeg failed. */
	std::string make(const Clip &c) const
	{
		const std::string out = dir_ + "/" + c.file;
		const std::string gop = std::to_string(c.gop);
		std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
			c.size + ":rate=" + c.rate;
		if (c.audio)
			cmd += " -f lavfi -i sine=frequency=440:sample_rate=48000 -c:a aac -shortest";
		cmd += " -frames:v " + std::to_string(c.frames) + " -pix_fmt yuv420p -c:v " + c.encoder;
		if (c.encoder == "libx264")
			cmd += " -g " + gop + " -keyint_min " + gop + " -sc_threshold 0 -bf 0";
		else if (c.encoder == "libx265")
			cmd += " -x265-params keyint=" + gop + ":min-keyint=" + gop +
				":bframes=0:scenecut=0:log-level=error";
		else if (c.encoder == "mpeg4")
			cmd += " -g " + gop + " -bf 0";
		else if (c.encoder == "mjpeg")
			cmd += " -pix_fmt yuvj420p";
		cmd += " '" + out + "'";
		return std::system(cmd.c_str()) == 0 ? out : "";
	}

private:
	std::string dir_;
};

} // namespace tarq::test

#endif /* TARQ_TESTS_SUPPORT_CAMERA_CLIPS_H */
