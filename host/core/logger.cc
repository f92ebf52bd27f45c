/*
 * tarq_log and __tarq_verbose: one line per message, on any thread.
 *
 * A line reads "2024-05-01 12:34:56.789 WARNING[4242] tracking.cc:120 sintela_track_find: text":
 * local time with milliseconds, the level, the writing thread, the base name
 * of the source file with the line, the function and the message without its
 * trailing newline. A control character inside the message is written as
 * \n, \t or \xNN, so a text that came from a peer (a server's detection id)
 * can never start a line of its own. The line is formatted outside any lock
 * and then written with one write(2) under the sink's lock.
 */
#include "host/core/logger.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/core/var_dir.h"

namespace tarq::log {
namespace {

/* A log file descriptor; closes it when replaced. */
class FileDescriptor {
public:
	explicit FileDescriptor(int fd = -1) : fd_(fd) {}
	~FileDescriptor()
	{
		if (fd_ >= 0) {
			close(fd_);
		}
	}
	FileDescriptor(const FileDescriptor &) = delete;
	FileDescriptor &operator=(const FileDescriptor &) = delete;
	FileDescriptor(FileDescriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
	FileDescriptor &operator=(FileDescriptor &&other) noexcept
	{
		std::swap(fd_, other.fd_);
		return *this;
	}
	int get() const { return fd_; }

private:
	int fd_;
};

struct Sink {
	std::mutex mutex;
	FileDescriptor file; /* -1: stderr */
	detail::Observers<Capture> captures;
};

Sink &sink()
{
	/* Never destroyed: threads may log while the process exits. */
	static auto *instance = new Sink();
	return *instance;
}

const char *base_name(const char *file)
{
	if (file == nullptr) {
		return "?";
	}
	const char *slash = strrchr(file, '/');
	return slash != nullptr ? slash + 1 : file;
}

void write_all(int fd, const char *data, size_t size)
{
	while (size > 0) {
		const ssize_t written = write(fd, data, size);
		if (written < 0) {
			if (errno == EINTR) {
				continue;
			}
			return; /* nowhere left to report it */
		}
		data += written;
		size -= static_cast<size_t>(written);
	}
}

/* One message, one line: control characters become visible escapes. */
std::string escape_controls(std::string message)
{
	const auto is_control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
	if (std::none_of(message.begin(), message.end(), is_control)) {
		return message;
	}
	std::string escaped;
	escaped.reserve(message.size() + 16);
	for (const unsigned char c : message) {
		if (!is_control(c)) {
			escaped += static_cast<char>(c);
		} else if (c == '\n') {
			escaped += "\\n";
		} else if (c == '\t') {
			escaped += "\\t";
		} else {
			char hex[5];
			snprintf(hex, sizeof hex, "\\x%02x", c);
			escaped += hex;
		}
	}
	return escaped;
}

std::string format_message(const char *fmt, va_list args)
{
	char buffer[1024];
	va_list copy;
	va_copy(copy, args);
	const int length = vsnprintf(buffer, sizeof buffer, fmt, copy);
	va_end(copy);
	if (length < 0) {
		return std::string("(unprintable message: ") + (fmt != nullptr ? fmt : "") + ")";
	}
	std::string message;
	if (static_cast<size_t>(length) < sizeof buffer) {
		message.assign(buffer, static_cast<size_t>(length));
	} else {
		message.resize(static_cast<size_t>(length) + 1);
		vsnprintf(message.data(), message.size(), fmt, args);
		message.resize(static_cast<size_t>(length));
	}
	if (!message.empty() && message.back() == '\n') {
		message.pop_back();
	}
	return escape_controls(std::move(message));
}

void emit(int level, const char *file, int line, const char *function, const char *fmt, va_list args)
{
	Line entry{level, file != nullptr ? file : "?", line, function != nullptr ? function : "?",
		fmt != nullptr ? format_message(fmt, args) : std::string()};

	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	struct tm local;
	localtime_r(&now.tv_sec, &local);
	char stamp[40];
	const size_t stamp_length = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
	snprintf(stamp + stamp_length, sizeof stamp - stamp_length, ".%03ld",
		static_cast<long>(now.tv_nsec / 1000000));

	std::string text;
	text.reserve(entry.message.size() + 96);
	text += stamp;
	text += ' ';
	text += level_name(level);
	text += '[';
	text += std::to_string(static_cast<long>(syscall(SYS_gettid)));
	text += "] ";
	text += base_name(file);
	text += ':';
	text += std::to_string(line);
	text += ' ';
	text += entry.function;
	text += ": ";
	text += entry.message;
	text += '\n';

	Sink &s = sink();
	{
		std::lock_guard<std::mutex> lock(s.mutex);
		write_all(s.file.get() >= 0 ? s.file.get() : STDERR_FILENO, text.data(), text.size());
	}
	s.captures.for_each([&](Capture &capture) { capture.keep(entry); });
}

} // namespace

std::string level_name(int level)
{
	switch (level) {
	case TARQ_LOG_DEBUG:
		return "DEBUG";
	case TARQ_LOG_NOTICE:
		return "NOTICE";
	case TARQ_LOG_WARNING:
		return "WARNING";
	case TARQ_LOG_ERROR:
		return "ERROR";
	case TARQ_LOG_VERBOSE:
		return "VERBOSE";
	default:
		return "LOG" + std::to_string(level);
	}
}

bool set_file(const std::string &path, std::string *error)
{
	FileDescriptor file;
	if (!path.empty()) {
		/* Never through a symlink: a host running as root would append to whatever it names. */
		std::string reason;
		file = FileDescriptor(var_dir::open_file(path, O_WRONLY | O_APPEND, 0640, &reason));
		if (file.get() < 0) {
			if (error != nullptr) {
				*error = "log file: " + reason;
			}
			return false;
		}
	}
	Sink &s = sink();
	std::lock_guard<std::mutex> lock(s.mutex);
	s.file = std::move(file);
	return true;
}

Capture::Capture() : registration_(sink().captures, this)
{
}

Capture::~Capture() = default;

void Capture::keep(const Line &line)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		lines_.push_back(line);
	}
	changed_.notify_all();
}

std::vector<Line> Capture::lines() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return lines_;
}

bool Capture::contains(std::string_view text) const
{
	return count(text) > 0;
}

size_t Capture::count(std::string_view text) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
		[&](const Line &line) { return line.message.find(text) != std::string::npos; }));
}

bool Capture::wait_for(std::string_view text, std::chrono::milliseconds timeout) const
{
	std::unique_lock<std::mutex> lock(mutex_);
	return changed_.wait_for(lock, timeout, [&] {
		return std::any_of(lines_.begin(), lines_.end(),
			[&](const Line &line) { return line.message.find(text) != std::string::npos; });
	});
}

void Capture::clear()
{
	std::lock_guard<std::mutex> lock(mutex_);
	lines_.clear();
}

} // namespace tarq::log

extern "C" {

void tarq_log(int level, const char *file, int line, const char *function, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	tarq::log::emit(level, file, line, function, fmt, args);
	va_end(args);
}

void __tarq_verbose(const char *file, int line, const char *function, int, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	tarq::log::emit(TARQ_LOG_VERBOSE, file, line, function, fmt, args);
	va_end(args);
}

} /* extern "C" */
