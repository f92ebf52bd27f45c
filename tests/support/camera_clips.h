/*
 * Camera test clips, on top of tests/support/clips.h: in the container that
 * the file name's extension asks for (mp4, avi, mkv, ts, raw .h264), at any
 * frame rate ffmpeg takes ("1/60" too), optionally with an AAC tone, in a
 * temporary directory that goes with the ClipDir. A camera source must cope
 * with every container's timestamps, so these vary what clips.h keeps fixed.
 */
#ifndef TARQ_TESTS_SUPPORT_CAMERA_CLIPS_H
#define TARQ_TESTS_SUPPORT_CAMERA_CLIPS_H

#include <fstream>
#include <string>

#include "tests/support/clips.h"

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
	const std::string &path() const { return dir_.path(); }

	/* The clip's path, or "" (and *error) when ffmpeg failed. */
	std::string make(const Clip &c, std::string *error = nullptr) const
	{
		const std::string out = dir_.file(c.file);
		const std::string gop = std::to_string(c.gop);
		std::string cmd =
			"ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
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
		return run(cmd, out + ".log", error) ? out : "";
	}

	/*
	 * H.264 whose size changes mid-stream: `frames` pictures at size a, then
	 * `frames` at size b, each part with its own parameter sets in band, in
	 * the container that file's extension asks for (.h264: raw Annex B).
	 */
	std::string make_switch(const std::string &file, const std::string &a, const std::string &b,
		int frames, std::string *error = nullptr) const
	{
		const std::string one = make({file + ".1.h264", "libx264", frames, frames, "25", a}, error);
		const std::string two = make({file + ".2.h264", "libx264", frames, frames, "25", b}, error);
		if (one.empty() || two.empty())
			return "";
		const std::string out = dir_.file(file);
		const bool raw = file.size() > 5 && file.compare(file.size() - 5, 5, ".h264") == 0;
		const std::string joined = raw ? out : out + ".h264";
		{
			std::ofstream to(joined, std::ios::binary);
			to << std::ifstream(one, std::ios::binary).rdbuf()
			   << std::ifstream(two, std::ios::binary).rdbuf();
		}
		if (raw)
			return out;
		return run("ffmpeg -nostdin -hide_banner -loglevel error -y -r 25 -i '" + joined +
				       "' -c copy '" + out + "'",
			       out + ".log", error)
			? out
			: "";
	}

private:
	TempDir dir_{"tarq-clips"};
};

} // namespace tarq::test

#endif /* TARQ_TESTS_SUPPORT_CAMERA_CLIPS_H */
