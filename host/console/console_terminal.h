/*
 * The interactive console of a host that runs in a terminal: line editing,
 * completion of command words (Tab) and a history kept across runs in a file
 * (one command per line, the last 500), through libedit.
 *
 * Threads: the console reads and runs commands on a thread of its own; the
 * destructor, from any other thread, ends it, whether it waits for a key or
 * runs a command (then once the command returns), and restores the terminal.
 */
#ifndef TARQ_HOST_CONSOLE_TERMINAL_H
#define TARQ_HOST_CONSOLE_TERMINAL_H

#include <functional>
#include <memory>
#include <string>

namespace tarq::console {

class Terminal {
public:
	/*
	 * A console on stdin and stdout when both are terminals, or null. on_end
	 * runs on the console's thread when the operator ends the input (Ctrl-D
	 * on an empty line).
	 */
	static std::unique_ptr<Terminal> start(const std::string &history_file, std::function<void()> on_end);
	~Terminal();
	Terminal(const Terminal &) = delete;
	Terminal &operator=(const Terminal &) = delete;

	struct Impl;

private:
	explicit Terminal(std::unique_ptr<Impl> impl);
	std::unique_ptr<Impl> impl_;
};

} // namespace tarq::console

#endif /* TARQ_HOST_CONSOLE_TERMINAL_H */
