/*
 * The interactive console in a terminal, with libedit.
 *
 * libedit reads its keys through read_key, which waits on stdin and on a
 * wake-up pipe at once: the destructor's byte in the pipe ends the read as
 * the end of input, so el_gets returns, the thread leaves its loop, and
 * el_end gives the terminal its modes back.
 *
 * The history file lives in the var dir and is opened without following
 * symlinks. Each command is appended as it is entered, so a host that dies
 * keeps it; the file is cut back to the last entries at the next start.
 */
#include "host/console/console_terminal.h"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <deque>
#include <thread>
#include <vector>

#include "host/console/console.h"
#include "tarq/logger.h"

namespace tarq::console {

namespace {

constexpr size_t history_size = 500;
constexpr const char prompt_text[] = "tarq> ";

/* The history file's lines, the last history_size of them. */
std::deque<std::string> read_history(const std::string &path, size_t *lines_in_file)
{
	std::deque<std::string> lines;
	*lines_in_file = 0;
	const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) {
		return lines;
	}
	std::string text;
	char buf[4096];
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
		text.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	for (size_t at = 0; at < text.size();) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos) {
			end = text.size();
		}
		if (end > at) {
			lines.emplace_back(text, at, end - at);
			++*lines_in_file;
			if (lines.size() > history_size) {
				lines.pop_front();
			}
		}
		at = end + 1;
	}
	return lines;
}

bool write_all(int fd, const std::string &text)
{
	for (size_t done = 0; done < text.size();) {
		const ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n <= 0) {
			return false;
		}
		done += static_cast<size_t>(n);
	}
	return true;
}

/* Replaces the file with lines: a new file renamed over the old, never one written through a link. */
void rewrite_history(const std::string &path, const std::deque<std::string> &lines)
{
	const std::string next = path + ".new";
	unlink(next.c_str());
	const int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0) {
		return;
	}
	std::string text;
	for (const auto &line : lines) {
		text += line + "\n";
	}
	const bool ok = write_all(fd, text);
	close(fd);
	if (!ok || rename(next.c_str(), path.c_str()) != 0) {
		unlink(next.c_str());
	}
}

void append_history(const std::string &path, const std::string &line)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0) {
		return;
	}
	write_all(fd, line + "\n");
	close(fd);
}

} // namespace

struct Terminal::Impl {
	std::string history_file;
	std::function<void()> on_end;
	int wake[2] = {-1, -1};
	std::atomic<bool> stopping{false};
	EditLine *el = nullptr;
	History *history = nullptr;
	std::thread thread;
	mbstate_t key_state{};

	~Impl()
	{
		stopping = true;
		const char byte = 1;
		if (wake[1] >= 0 && write(wake[1], &byte, 1) < 0) {
			/* the pipe is full: the thread is woken all the same */
		}
		if (thread.joinable()) {
			thread.join();
		}
		if (el) {
			el_end(el);
		}
		if (history) {
			history_end(history);
		}
		for (int fd : wake) {
			if (fd >= 0) {
				close(fd);
			}
		}
	}

	static Impl *of(EditLine *el)
	{
		void *data = nullptr;
		el_get(el, EL_CLIENTDATA, &data);
		return static_cast<Impl *>(data);
	}

	static char *prompt(EditLine *) { return const_cast<char *>(prompt_text); }

	/* libedit's key reader: one character from stdin, 0 (the end) once the console stops. */
	static int read_key(EditLine *el, wchar_t *wc)
	{
		Impl *self = of(el);
		for (;;) {
			pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {self->wake[0], POLLIN, 0}};
			const int n = poll(fds, 2, -1);
			if (n < 0 && errno == EINTR) {
				continue;
			}
			if (n < 0 || (fds[1].revents & POLLIN)) {
				return 0;
			}
			char c;
			const ssize_t got = read(STDIN_FILENO, &c, 1);
			if (got < 0 && errno == EINTR) {
				continue;
			}
			if (got <= 0) {
				return got == 0 ? 0 : -1;
			}
			const size_t r = mbrtowc(wc, &c, 1, &self->key_state);
			if (r == static_cast<size_t>(-2)) {
				continue; /* more bytes of this character to come */
			}
			if (r == static_cast<size_t>(-1)) {
				self->key_state = {};
				*wc = static_cast<unsigned char>(c);
			}
			return 1;
		}
	}

	/* Tab: completes the word before the cursor, or lists the choices. */
	static unsigned char complete_key(EditLine *el, int)
	{
		const LineInfo *info = el_line(el);
		const std::string before(info->buffer, static_cast<size_t>(info->cursor - info->buffer));
		const auto choices = complete(before);
		if (choices.empty()) {
			return CC_REFRESH_BEEP;
		}
		size_t typed = 0; /* of the word being completed */
		while (typed < before.size() && before[before.size() - 1 - typed] != ' ' &&
			before[before.size() - 1 - typed] != '\t') {
			++typed;
		}
		if (choices.size() == 1) {
			const std::string rest = choices[0].substr(typed) + " ";
			el_insertstr(el, rest.c_str());
			return CC_REFRESH;
		}
		/* The choices' common beginning, then the list when nothing more is common. */
		std::string common = choices[0];
		for (const auto &c : choices) {
			while (c.rfind(common, 0) != 0) {
				common.pop_back();
			}
		}
		if (common.size() > typed) {
			el_insertstr(el, common.substr(typed).c_str());
			return CC_REFRESH;
		}
		std::string list = "\n";
		for (const auto &c : choices) {
			list += c + "  ";
		}
		list += "\n";
		write_all(STDOUT_FILENO, list);
		return CC_REDISPLAY;
	}

	void enter(const std::string &line)
	{
		HistEvent ev;
		::history(history, &ev, H_ENTER, line.c_str());
		append_history(history_file, line);
	}

	void loop()
	{
		while (!stopping) {
			int count = 0;
			const char *read = el_gets(el, &count);
			if (stopping) {
				break;
			}
			if (!read || count <= 0) {
				write_all(STDOUT_FILENO, "\n");
				if (on_end) {
					on_end();
				}
				break;
			}
			std::string line(read, static_cast<size_t>(count));
			while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
				line.pop_back();
			}
			if (line.find_first_not_of(" \t") == std::string::npos) {
				continue;
			}
			enter(line);
			run_line(STDOUT_FILENO, STDOUT_FILENO, line);
		}
	}
};

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl))
{
}

Terminal::~Terminal() = default;

std::unique_ptr<Terminal> Terminal::start(const std::string &history_file, std::function<void()> on_end)
{
	if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
		return nullptr;
	}
	auto impl = std::make_unique<Impl>();
	impl->history_file = history_file;
	impl->on_end = std::move(on_end);
	if (pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
		tarq_log_error("Console: no pipe: %s", strerror(errno));
		return nullptr;
	}

	impl->history = history_init();
	impl->el = el_init("tarq-host", stdin, stdout, stderr);
	if (!impl->history || !impl->el) {
		tarq_log_error("Console: libedit could not start");
		return nullptr;
	}
	HistEvent ev;
	::history(impl->history, &ev, H_SETSIZE, static_cast<int>(history_size));
	::history(impl->history, &ev, H_SETUNIQUE, 1);
	size_t in_file = 0;
	const auto kept = read_history(history_file, &in_file);
	for (const auto &line : kept) {
		::history(impl->history, &ev, H_ENTER, line.c_str());
	}
	if (in_file > kept.size()) {
		rewrite_history(history_file, kept);
	}

	EditLine *el = impl->el;
	el_set(el, EL_CLIENTDATA, impl.get());
	el_set(el, EL_EDITOR, "emacs");
	el_set(el, EL_PROMPT, &Impl::prompt);
	el_set(el, EL_HIST, ::history, impl->history);
	el_set(el, EL_GETCFN, &Impl::read_key);
	el_set(el, EL_ADDFN, "tarq-complete", "Complete a command word", &Impl::complete_key);
	el_set(el, EL_BIND, "^I", "tarq-complete", nullptr);

	Impl *raw = impl.get();
	impl->thread = std::thread([raw] { raw->loop(); });
	return std::unique_ptr<Terminal>(new Terminal(std::move(impl)));
}

} // namespace tarq::console
