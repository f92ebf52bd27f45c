/*
 * Logging and debug gating: the line format, the capture, whole lines from
 * many threads, the log file, and which debug messages the global, module
 * and file levels let through.
 */
#include "host/core/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/core/options.h"

namespace {

/* A log file in a scratch directory; stderr again when it goes. */
class LogFile {
public:
	LogFile()
	{
		char pattern[] = "/tmp/tarq-logger-test-XXXXXX";
		dir_ = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
		path_ = dir_ + "/tarq.log";
		std::string error;
		// A constructor cannot use ASSERT_TRUE, because that macro returns a value expression; a
		// failure is recorded here and the test carries on.
		EXPECT_TRUE(tarq::log::set_file(path_, &error)) << error;
	}
	~LogFile()
	{
		// The logger is moved off the file before the directory holding it is deleted.
		tarq::log::set_file("");
		std::error_code ignored;
		std::filesystem::remove_all(dir_, ignored);
	}
	// A copy would run the destructor a second time, resetting the log destination while the first
	// object still relies on it.
	LogFile(const LogFile &) = delete;
	LogFile &operator=(const LogFile &) = delete;

	// Reads the file afresh on each call, so a test sees what had been written by then; getline
	// drops the newline that ends each line.
	std::vector<std::string> lines() const
	{
		std::vector<std::string> lines;
		std::ifstream in(path_);
		for (std::string line; std::getline(in, line);) {
			lines.push_back(line);
		}
		return lines;
	}

private:
	std::string dir_;
	std::string path_;
};

TEST(Logger, WritesOneLineWithTimeLevelPositionAndFunction)
{
	static const struct {
		int level;
		const char *name;
	} cases[] = {
		{TARQ_LOG_DEBUG, "DEBUG"},
		{TARQ_LOG_NOTICE, "NOTICE"},
		{TARQ_LOG_WARNING, "WARNING"},
		{TARQ_LOG_ERROR, "ERROR"},
		{TARQ_LOG_VERBOSE, "VERBOSE"},
		{7, "LOG7"},
	};
	// Level 7 in the table has no name of its own and is written as LOG followed by its number.
	LogFile file;
	for (const auto &c : cases) {
		// Verbose messages enter through their own function, which takes the verbose level after
		// the function name, but must come out in the same line format.
		if (c.level == TARQ_LOG_VERBOSE) {
			__tarq_verbose("dir/sub/source.cc", 12, "some_function", TARQ_LOG_VERBOSE,
				"value %d\n", 5);
		} else {
			tarq_log(c.level, "dir/sub/source.cc", 12, "some_function", "value %d\n", 5);
		}
	}
	const auto lines = file.lines();
	// This has to be fatal: the loop below indexes cases by line number, and surplus lines would
	// read past the table.
	ASSERT_EQ(lines.size(), std::size(cases));
	for (size_t i = 0; i < lines.size(); ++i) {
		// The pattern asks for milliseconds in the time, a number in brackets after the level, and
		// the base name in place of dir/sub/source.cc. The final $ also shows that the message's
		// newline did not become part of the text.
		const std::regex shape(std::string(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )") +
			cases[i].name + R"(\[\d+\] source\.cc:12 some_function: value 5$)");
		EXPECT_TRUE(std::regex_match(lines[i], shape)) << cases[i].name << ": " << lines[i];
	}
}

TEST(Logger, ControlCharactersInsideAMessageKeepItOnOneLine)
{
	static const struct {
		const char *name;
		std::string text; /* the message as a peer might send it */
		const char *written;
	} cases[] = {
		{"forged line", "id-1\n2024-05-01 12:00:00.000 ERROR[1] x.cc:1 f: forged\n",
			R"(id-1\n2024-05-01 12:00:00.000 ERROR[1] x.cc:1 f: forged)"},
		{"tab and carriage return", "a\tb\rc", R"(a\tb\x0dc)"},
		{"terminal escape and delete", "\x1b[31mred\x7f", R"(\x1b[31mred\x7f)"},
		{"two final newlines keep the first", "end\n\n", R"(end\n)"},
		{"backslashes and UTF-8 stay as they are", "a\\nb \xc3\xa9", "a\\nb \xc3\xa9"},
		{"plain text", "nothing to escape", "nothing to escape"},
	};
	LogFile file;
	// The file and the capture are both active, so each message is checked in two places.
	tarq::log::Capture capture;
	for (const auto &c : cases) {
		// The text is passed as an argument to "%s", so a percent sign in it would not be read as
		// a format.
		tarq_log(TARQ_LOG_WARNING, "x.cc", 3, "f", "%s", c.text.c_str());
	}
	const auto lines = file.lines();
	const auto kept = capture.lines();
	ASSERT_EQ(lines.size(), std::size(cases)) << "one line per message";
	ASSERT_EQ(kept.size(), std::size(cases));
	for (size_t i = 0; i < lines.size(); ++i) {
		// Comparing the end of the line leaves out the varying time. For "a\tb\rc" the expected
		// ending has \t for the tab and \x0d for the carriage return, each spelled out in visible
		// characters.
		const std::string suffix = std::string(" x.cc:3 f: ") + cases[i].written;
		EXPECT_TRUE(lines[i].ends_with(suffix)) << cases[i].name << ": " << lines[i];
		EXPECT_EQ(kept[i].message, cases[i].written)
			<< cases[i].name << ": the capture sees the file's text";
	}
}

TEST(Logger, CaptureKeepsEveryField)
{
	tarq::log::Capture capture;
	tarq_log(TARQ_LOG_WARNING, "a/b.cc", 7, "fn", "first\n");
	__tarq_verbose("c.cc", 9, "vfn", TARQ_LOG_VERBOSE, "[%08llx] verbose", 31ull);
	tarq_log(TARQ_LOG_ERROR, "a/b.cc", 8, "fn", "no newline");
	// Long enough to show that a message is not limited to a small fixed buffer.
	const std::string long_text(5000, 'x');
	tarq_log(TARQ_LOG_NOTICE, "a/b.cc", 10, "fn", "%s", long_text.c_str());

	const auto lines = capture.lines();
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[0].level, TARQ_LOG_WARNING);
	EXPECT_EQ(lines[0].file, "a/b.cc");
	EXPECT_EQ(lines[0].line, 7);
	EXPECT_EQ(lines[0].function, "fn");
	EXPECT_EQ(lines[0].message, "first") << "the trailing newline is stripped";
	EXPECT_EQ(lines[1].level, -1) << "verbose lines carry -1";
	// 31 is 1f in hexadecimal, padded by %08llx to eight digits.
	EXPECT_EQ(lines[1].message, "[0000001f] verbose");
	EXPECT_EQ(lines[2].message, "no newline");
	EXPECT_EQ(lines[3].message, long_text) << "long messages are not cut";
	EXPECT_TRUE(capture.contains("verbose"));
	// Messages are counted, not occurrences: the second and third messages each hold the letter
	// twice, yet the result is two.
	EXPECT_EQ(capture.count("e"), 2u) << "first, verbose";
	EXPECT_FALSE(capture.contains("absent"));

	std::thread writer([] { tarq_log(TARQ_LOG_NOTICE, "t.cc", 1, "writer", "from another thread"); });
	// The wait comes before the join, so it covers a message that may not have been logged yet.
	EXPECT_TRUE(capture.wait_for("another thread", std::chrono::seconds(10)));
	writer.join();
}

TEST(Logger, LinesOfManyThreadsNeverMix)
{
	constexpr int threads = 8;
	constexpr int per_thread = 200;
	LogFile file;
	std::vector<std::thread> writers;
	for (int t = 0; t < threads; ++t) {
		writers.emplace_back([t] {
			// Each thread fills its lines with one letter of its own, so a piece of another
			// thread's line would show.
			const std::string padding(300, static_cast<char>('a' + t));
			for (int i = 0; i < per_thread; ++i) {
				// The thread number travels as the source line number, which lets the check below
				// pair a line with its writer.
				tarq_log(TARQ_LOG_NOTICE, "mix.cc", t, "writer", "%d %s end", i,
					padding.c_str());
			}
		});
	}
	for (auto &writer : writers) {
		writer.join();
	}
	const auto lines = file.lines();
	ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
	// One letter followed by 299 repeats of itself makes the full padding of 300.
	const std::regex shape(R"(.* mix\.cc:(\d) writer: \d+ ([a-h])\2{299} end$)");
	for (const auto &line : lines) {
		std::smatch match;
		ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
		// A line from thread 3 must be padded with 'a' + 3, which is 'd'.
		EXPECT_EQ(match[2].str()[0], 'a' + std::stoi(match[1].str())) << line;
	}
}

TEST(Logger, UnopenableFileKeepsTheOldDestination)
{
	std::string error;
	// The parent directory does not exist, so the file cannot be created.
	EXPECT_FALSE(tarq::log::set_file("/nonexistent-dir/tarq.log", &error));
	EXPECT_NE(error.find("/nonexistent-dir/tarq.log"), std::string::npos) << error;
	tarq::log::Capture capture;
	tarq_log_notice("still logging");
	EXPECT_TRUE(capture.contains("still logging"));
}

/* The process's umask, read without changing it (other threads may be creating files). */
mode_t current_umask()
{
	// The umask() call can report the mask only by setting a new one, so it is read from /proc.
	std::ifstream status("/proc/self/status");
	for (std::string line; std::getline(status, line);) {
		if (line.starts_with("Umask:")) {
			// "Umask:" is six characters long; stoul skips the blanks after it and reads the
			// digits as octal, so 0022 gives 18.
			return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
		}
	}
	// The common default, used when the file has no such line or cannot be read.
	return 022;
}

TEST(Logger, TheLogFileIsNeverOpenedThroughASymlinkAndIsCreatedForTheGroupOnly)
{
	char pattern[] = "/tmp/tarq-logger-test-XXXXXX";
	ASSERT_NE(mkdtemp(pattern), nullptr);
	const std::string dir = pattern;
	const std::string target = dir + "/target";
	const std::string link = dir + "/linked.log";
	std::ofstream(target).close();
	ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

	std::string error;
	EXPECT_FALSE(tarq::log::set_file(link, &error)) << "a symlink planted at the log path";
	EXPECT_NE(error.find(link), std::string::npos) << error;
	EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
	tarq_log_notice("after the refusal");
	// The link's target was created empty, so any size above zero would mean that a message had
	// been written through the link.
	EXPECT_EQ(std::filesystem::file_size(target), 0u) << "nothing reached the file the link names";

	const std::string fresh = dir + "/fresh.log";
	EXPECT_TRUE(tarq::log::set_file(fresh, &error)) << error;
	tarq_log_notice("into the new log");
	// The log is taken off the file before its mode and size are examined.
	tarq::log::set_file("");
	struct stat st {};
	ASSERT_EQ(stat(fresh.c_str(), &st), 0);
	// The umask may remove bits from 0640 but nothing may add any: a mask of 022 leaves 0640, and
	// 077 leaves 0600.
	EXPECT_EQ(st.st_mode & 07777, 0640 & ~current_umask()) << std::oct << (st.st_mode & 07777);
	EXPECT_GT(st.st_size, 0);

	std::error_code ignored;
	std::filesystem::remove_all(dir, ignored);
}

TEST(DebugLevels, LevelsAreFoundByModuleOrFileName)
{
	// Puts the levels back when the test ends, so that they do not leak into later tests.
	tarq::options::Scoped restore;
	tarq::options::set_module_level("zentrop", 8);
	tarq::options::set_module_level("tracking.cc", 4);
	tarq::options::set_module_level("sub/dir.cc", 3);
	static const struct {
		const char *name;
		int level;
	} cases[] = {
		{"zentrop", 8},
		{"tracking.cc", 4},
		{"modules/sensors/sintela/tracking.cc", 4},
		{"/abs/path/tracking.cc", 4},
		{"sub/dir.cc", 3},
		{"pelcane", 0},
		{"racking.cc", 0},
		{"", 0},
	};
	for (const auto &c : cases) {
		// A name matches as given or by the part after its last slash, so a full path to
		// tracking.cc finds level 4. A mere tail of a name does not count: racking.cc gives 0.
		EXPECT_EQ(tarq_debug_get_by_module(c.name), c.level) << c.name;
	}
	EXPECT_EQ(tarq_debug_get_by_module(nullptr), 0);
}

TEST(DebugLevels, AMessageIsWrittenWhenTheGlobalModuleOrFileLevelReachesIt)
{
	static const struct {
		const char *name;
		int global;
		bool per_module;
		int module_level; /* for TARQ_MODULE_NAME, "host" here */
		int file_level;   /* for this file's base name */
		int message_level;
		bool written;
	} cases[] = {
		{"global level reaches", 8, false, 0, 0, 8, true},
		{"global level above", 9, false, 0, 0, 8, true},
		{"global level below", 7, false, 0, 0, 8, false},
		{"level 0 always", 0, false, 0, 0, 0, true},
		{"module level, option off", 0, false, 8, 0, 8, false},
		{"module level, option on", 0, true, 8, 0, 8, true},
		{"module level below, option on", 0, true, 7, 0, 8, false},
		{"file level, option off", 0, false, 0, 8, 8, false},
		{"file level, option on", 0, true, 0, 8, 8, true},
		{"file level below, option on", 0, true, 0, 3, 4, false},
		{"option on, nothing configured", 0, true, 0, 0, 1, false},
		{"global below, module reaches", 1, true, 20, 0, 20, true},
	};
	for (const auto &c : cases) {
		// Created anew for each row, so one row's settings are undone before the next begins.
		tarq::options::Scoped restore;
		tarq::options::set_debug(c.global);
		tarq::options::set_flag(TARQ_OPT_FLAG_DEBUG_MODULE, c.per_module);
		// Levels configured earlier would otherwise let a message through in rows that expect
		// none.
		tarq::options::clear_module_levels();
		// A zero in the table leaves the name unconfigured instead of storing level 0 for it.
		if (c.module_level) {
			tarq::options::set_module_level(TARQ_MODULE_NAME, c.module_level);
		}
		if (c.file_level) {
			tarq::options::set_module_level("logger_test.cc", c.file_level);
		}
		// The gate passes if any one level reaches the message, and module and file levels count
		// only with the option on. In the last row the global level 1 is below 20, but the
		// module's 20 lets the message through.
		EXPECT_EQ(static_cast<bool>(TARQ_DEBUG_ATLEAST(c.message_level)), c.written) << c.name;

		tarq::log::Capture capture;
		tarq_debug(c.message_level, "gated: %s", c.name);
		// The row's name is part of the message, which makes it the text to search for.
		EXPECT_EQ(capture.contains(c.name), c.written) << c.name;
		if (c.written) {
			EXPECT_EQ(capture.lines().front().level, TARQ_LOG_DEBUG) << c.name;
		}
	}
}

TEST(DebugLevels, ScopedRestoresEverything)
{
	const int debug = option_debug;
	const unsigned int flags = tarq_options.flags;
	const auto levels = tarq::options::module_levels();
	{
		tarq::options::Scoped restore;
		tarq::options::set_debug(debug + 5);
		// Flipping the bit changes the flags whichever way it was set before, so the restore has
		// something to undo.
		tarq::options::set_flags(flags ^ TARQ_OPT_FLAG_DEBUG_DEVICES);
		tarq::options::set_module_level("scoped.cc", 9);
	}
	EXPECT_EQ(option_debug, debug);
	EXPECT_EQ(tarq_options.flags, flags);
	EXPECT_EQ(tarq::options::module_levels(), levels);
	EXPECT_EQ(tarq_debug_get_by_module("scoped.cc"), 0);
}

} // namespace
