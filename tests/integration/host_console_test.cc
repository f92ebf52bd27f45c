/*
 * tarq-host's console end to end, against onyx-sim over mutual TLS:
 *   -x runs one command with the modules loaded and no device started, and
 *      exits with its status (the probe's success lines, one clear line for
 *      a server whose certificate comes from another CA, the closest commands,
 *      the usage, device discover through the interface's probe slot);
 *   -r sends one to a running host over its console socket;
 *   the interactive console in a real terminal (tmux): help, completion, a
 *      probe, the history kept after a restart, Ctrl-D to end.
 *
 * The programs run as child processes; the test waits for them, and for the
 * terminal's screen, by polling with a bound. Servers answer on grpc's threads.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "onyx_sim.h"
#include "sensor_device.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn below, so each child
// gets the test's own environment.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sensor_device::credentials;
using sensor_device::eventually;
using sensor_device::kPki;
using sensor_device::read_file;

const std::string kHost = TARQ_BUILD_DIR "/host/tarq-host";

// status stays -1 also when a pipe or the spawn failed, or when a signal ended the child, so a
// comparison with an expected exit status fails in those cases too.
struct Ran {
	std::string out, err;
	int status = -1; /* exit status; -1 when it did not exit within the bound */
};

/* Runs argv to its end (at most 60 s), collecting what it writes. */
Ran run(std::vector<std::string> args)
{
	Ran ran;
	int out[2], err[2];
	// Close-on-exec drops the original pipe ends in the child. The copies that dup2 puts on 1 and
	// 2 do not carry the flag, so they are what the program writes to.
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		return ran;
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	// Standard input is at its end from the start, so a program that reads it cannot wait for the
	// terminal of whoever runs the tests.
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&actions, out[1], 1);
	posix_spawn_file_actions_adddup2(&actions, err[1], 2);
	// The pointers lead into the strings of args, which is taken by value: it is writable and
	// outlives the spawn. argv[0] is used as a path as it stands, with no search in PATH.
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid = 0;
	const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	// The parent must give up its write ends. While it held one, read would never report the end
	// of the stream and the loop would last its full 60 s.
	close(out[1]);
	close(err[1]);
	if (rc == 0) {
		const auto deadline = std::chrono::steady_clock::now() + 60s;
		// Both pipes are watched together. Draining one to its end first could block the child on
		// a full pipe on the other side, and neither process would go on.
		pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
		std::string *sinks[2] = {&ran.out, &ran.err};
		int open_fds = 2;
		// The loop ends when both streams are closed, not when the child exits; the exit status is
		// fetched afterwards.
		while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
			// The 100 ms limit brings a silent child back to the deadline check. An interrupted
			// poll (-1) is simply tried again.
			if (poll(fds, 2, 100) <= 0)
				continue;
			for (int i = 0; i < 2; ++i) {
				// POLLHUP may come without POLLIN when the writer has closed and nothing is left;
				// the read is still needed then, since its 0 is what retires the pipe.
				if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
					continue;
				char buf[4096];
				const ssize_t n = read(fds[i].fd, buf, sizeof buf);
				if (n > 0) {
					sinks[i]->append(buf, static_cast<size_t>(n));
				} else {
					// poll ignores a negative descriptor and clears its revents, so a finished
					// pipe stays in its slot and the index still matches sinks. The real
					// descriptor is closed through out[0] or err[0] at the end.
					fds[i].fd = -1;
					--open_fds;
				}
			}
		}
		// A pipe still open here means the deadline passed. Without the kill, the waitpid below
		// could block for good.
		if (open_fds > 0)
			kill(pid, SIGKILL);
		int status = 0;
		waitpid(pid, &status, 0);
		if (open_fds == 0 && WIFEXITED(status))
			ran.status = WEXITSTATUS(status);
	}
	close(out[0]);
	close(err[0]);
	return ran;
}

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so each one
// closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string &text)
{
	std::string q = "'";
	for (char c : text)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

// The name selects only the certificate and key the server presents; the CA file is the same for
// every server. That is how "other-server" differs from "server".
onyx_sim::ServerOptions server_options(const std::string &name)
{
	onyx_sim::ServerOptions options;
	options.cert_file = kPki + "/" + name + ".pem";
	options.key_file = kPki + "/" + name + ".key";
	options.ca_file = kPki + "/ca.pem";
	return options;
}

class HostConsole : public ::testing::Test {
protected:
	// Each test gets its own server, so call counts start from zero, and its own directory, so no
	// history, socket or log is carried over. The server comes first because its port is written
	// into the configuration.
	void SetUp() override
	{
		std::string error;
		server_ = onyx_sim::Server::start(server_options("server"), &error);
		ASSERT_TRUE(server_) << error;
		// mkdtemp writes the final name over the X's, so this must be a writable array and not a
		// pointer to a literal.
		char dir[] = "/tmp/tarq-host-console-XXXXXX";
		ASSERT_NE(mkdtemp(dir), nullptr);
		dir_ = dir;
		var_ = dir_ + "/var";
		fs::create_directories(var_);
		chmod(var_.c_str(), 0700);
		conf_ = dir_ + "/tarq.conf";
		// The stream is a temporary: it is flushed and closed at the end of this statement, so the
		// file is complete before a host is started on it.
		std::ofstream(conf_) << "[general]\nmodule_dir = " TARQ_BUILD_DIR
					"/modules\nmodules = zentrop.so\n"
				     << "var_dir = " << var_ << "\nlog_file = " << dir_ << "/host.log\n"
				     << "[grpc]\nca_file = " << kPki
				     << "/ca.pem\n"
				     /* a device that -x must not start */
				     << "[device:0000001f]\ninterface = Sintela\nDEVIP = 127.0.0.1\n"
				     << "HTTP_PORT = " << server_->port()
				     << "\nCREDENTIALS = " << credentials("client") << "\n";
	}
	void TearDown() override
	{
		// With an error_code, a failed removal is ignored instead of throwing out of the teardown.
		std::error_code ec;
		fs::remove_all(dir_, ec);
	}

	std::string url(const onyx_sim::Server &server) const
	{
		return "https://127.0.0.1:" + std::to_string(server.port());
	}
	std::string probe_line(const onyx_sim::Server &server) const
	{
		return "sensor probe sintela " + url(server) + " " + kPki + "/client.pem " + kPki +
			"/client.key";
	}
	// The whole standard output of a good probe. It is compared exactly with -x and -r, and
	// searched for on the terminal's screen.
	std::string success(const onyx_sim::Server &server) const
	{
		return "Probing '" + url(server) +
			"'. Please wait...\n"
			"Model:        ''\nFirmware:     ''\nSerial:       ''\nAttrs:\n";
	}
	std::string host_log() const { return read_file(dir_ + "/host.log"); }

	std::unique_ptr<onyx_sim::Server> server_;
	std::string dir_, var_, conf_;
};

TEST_F(HostConsole, ExecuteRunsOneCommandWithTheModulesLoaded)
{
	std::string error;
	auto foreign = onyx_sim::Server::start(server_options("other-server"), &error);
	ASSERT_TRUE(foreign) << error;
	const std::string port = std::to_string(server_->port());
	const std::string files =
		"certificate_file=" + kPki + "/client.pem privatekey_file=" + kPki + "/client.key";
	const std::string item =
		"Interface:    'Sintela'\nModel:        ''\nManufacturer: ''\nFirmware:     ''\nSerial:       ''\n"
		"Address:      ''\nName:         ''\nAttrs:\nVideo streams: 0\nAudio streams: 0\nPicture:      0 bytes\n";
	const std::string discovering = "Probing with interface 'Sintela'. Please wait...\n";

	const struct {
		const char *name;
		std::string line;
		int status;
		std::string out; /* exact, unless empty */
		std::string err; /* contained */
		size_t calls;    /* status calls on our server */
	} cases[] = {
		{"probe", probe_line(*server_), 0, success(*server_), "", 1},
		{"discover with files", "device discover Sintela host=127.0.0.1 port=" + port + " " + files,
			0, discovering + item, "", 1},
		{"discover with credentials",
			"device discover Sintela host=127.0.0.1 port=" + port +
				" 'credentials=" + credentials("client") + "'",
			0, discovering + item, "", 1},
		{"discover without a port", "device discover Sintela host=127.0.0.1 " + files, 0,
			discovering + "ERROR: 'Port was not provided'\n", "", 0},
		{"closest commands", "sensor prob sintela", 1, "",
			"No such command 'sensor prob sintela' (type 'help' for the list)\nClosest commands:\n"
			"  sensor probe sintela\n",
			0},
		{"usage", "sensor probe sintela " + url(*server_), 2, "", "", 0},
	};
	for (const auto &c : cases) {
		// The server's count grows over the whole table, so each case is judged by the difference
		// around its own run.
		const size_t before = server_->call_count(onyx_sim::Method::status);
		const Ran r = run({kHost, "-c", conf_, "-x", c.line});
		EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
		if (!c.out.empty()) {
			EXPECT_EQ(r.out, c.out) << c.name;
		}
		// An empty err is found at position 0, so those rows accept anything on standard error.
		EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
		EXPECT_EQ(server_->call_count(onyx_sim::Method::status) - before, c.calls) << c.name;
	}
	// The table leaves the output of this command unchecked, so it is run again here. rfind with
	// position 0 matches only at the start, which makes it a test for a prefix.
	const Ran usage = run({kHost, "-c", conf_, "-x", "sensor probe sintela " + url(*server_)});
	EXPECT_EQ(usage.out.rfind("Usage: sensor probe sintela <url> <certificate file> <privatekey file>\n",
			  0),
		0u)
		<< usage.out;

	/* A server whose certificate another CA signed: one line says why. */
	const Ran r = run({kHost, "-c", conf_, "-x", probe_line(*foreign)});
	// The command ran, so the status is 0 even though the probe failed: the failure is part of the
	// command's output, not of its exit status.
	EXPECT_EQ(r.status, 0) << r.err;
	const std::string waiting = "Probing '" + url(*foreign) + "'. Please wait...\n";
	ASSERT_EQ(r.out.rfind(waiting, 0), 0u) << r.out;
	const std::string reason = r.out.substr(waiting.size());
	EXPECT_EQ(reason.rfind("ERROR: 'Error. Code: ", 0), 0u) << reason;
	EXPECT_EQ(std::count(reason.begin(), reason.end(), '\n'), 1) << reason;
	// The client must refuse the certificate during the TLS handshake, before a request is sent.
	EXPECT_EQ(foreign->request_count(), 0u) << "the call went through a server nobody trusts";

	// The configured device points at this server, so any detections call here would mean that it
	// had been started.
	EXPECT_EQ(server_->call_count(onyx_sim::Method::detections), 0u) << "-x started the device";
	EXPECT_EQ(host_log().find("outstanding"), std::string::npos) << host_log();
}

/* The site's commands with -x: the modules are loaded, but no device runs and no audit log is open. */
TEST_F(HostConsole, SiteCommandsWithoutARunningHost)
{
	// Status 2 goes with wrong arguments and the usage text, 1 with a command that was understood
	// but failed.
	const struct {
		const char *line;
		int status;
		std::string out; /* contained */
	} cases[] = {
		{"module list", 0, "zentrop\n1 modules loaded\n"},
		{"device list", 0, "0000001f         Sintela    not run          0  -\n"},
		{"camera list", 0, "No cameras\n"},
		{"audit show", 1,
			"Cannot read the audit log: cannot open audit database '" + var_ + "/audit.db'"},
		{"audit show 0", 2, "Usage: audit show [<N>]"},
		{"audit show 3 4", 2, "Usage: audit show [<N>]"},
		{"core stop", 1, "No running host to stop here"},
		{"help", 0, "camera list"},
	};
	for (const auto &c : cases) {
		const Ran r = run({kHost, "-c", conf_, "-x", c.line});
		EXPECT_EQ(r.status, c.status) << c.line << "\n" << r.out << r.err;
		// Error texts are looked for on standard output here as well, since that is where a
		// command writes them.
		EXPECT_NE(r.out.find(c.out), std::string::npos) << c.line << ": " << r.out;
	}
	EXPECT_EQ(server_->call_count(onyx_sim::Method::detections), 0u) << "-x started the device";
}

TEST_F(HostConsole, RemoteCommandToARunningHost)
{
	const std::string socket = var_ + "/console.sock";
	// Asked before any host exists, so the socket must be missing and the client has to name the
	// path it tried.
	Ran none = run({kHost, "-c", conf_, "-r", "help"});
	EXPECT_EQ(none.status, 1);
	EXPECT_NE(none.err.find("no host is running with its console at " + socket), std::string::npos)
		<< none.err;

	pid_t pid = 0;
	std::vector<std::string> args = {kHost, "-c", conf_};
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	// run() would wait for the end of the program, and this host has to stay up while the commands
	// below reach it.
	ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
	posix_spawn_file_actions_destroy(&actions);
	// The socket's appearance is the sign that commands can be sent. symlink_status looks at the
	// path itself and does not follow a link.
	const bool listening = eventually([&] { return fs::exists(fs::symlink_status(socket)); }, 20s);

	// Nothing is asserted until the host has been stopped and reaped: an ASSERT returns from the
	// test at once and would leave the host running.
	Ran probe, missing;
	if (listening) {
		probe = run({kHost, "-c", conf_, "-r", probe_line(*server_)});
		missing = run({kHost, "-c", conf_, "-r", "sensor prob"});
	}
	kill(pid, SIGTERM);
	int status = 0;
	// With WNOHANG, waitpid gives 0 while the host runs and its pid once, when it is reaped. A
	// second wait would then fail, so the blocking one below is only for a host that had to be
	// killed.
	const bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s);
	if (!ended) {
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
	}
	ASSERT_TRUE(listening) << "no console socket\n" << host_log();
	EXPECT_EQ(probe.status, 0) << probe.err;
	EXPECT_EQ(probe.out, success(*server_));
	EXPECT_EQ(missing.status, 1);
	// Through the socket the suggestions arrive on standard output; with -x the same text is on
	// standard error.
	EXPECT_NE(missing.out.find("Closest commands:\n  sensor probe sintela\n"), std::string::npos)
		<< missing.out;
	EXPECT_GE(server_->call_count(onyx_sim::Method::status), 1u);
	ASSERT_TRUE(ended) << host_log();
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << host_log();
	EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << "the socket outlived the host";
	EXPECT_EQ(host_log().find("outstanding"), std::string::npos) << host_log();
}

/* ---- the interactive console, in tmux ----------------------------------- */

class Tmux {
public:
	// The process id gives this test a tmux server of its own, apart from the user's sessions and
	// from a parallel run.
	Tmux() : server_("tarq-console-test-" + std::to_string(getpid())) {}
	// Also reached when an ASSERT leaves the test early, so no session stays behind.
	~Tmux() { tmux("kill-server"); }
	Tmux(const Tmux &) = delete;
	Tmux &operator=(const Tmux &) = delete;

	static bool available() { return system("command -v tmux >/dev/null 2>&1") == 0; }

	bool start(const std::string &command)
	{
		// The 250 columns keep the long probe line on one row. A wrapped line would be captured as
		// two, and the searches for it would fail.
		return tmux("new-session -d -s console -x 250 -y 50 " + shell_quoted(command)) == 0;
	}
	// Sent without quoting or -l, so tmux reads names such as Enter, Tab or C-c as keys. type() is
	// the opposite: with -l the word Enter would arrive as five letters.
	void keys(const std::string &keys) { tmux("send-keys -t console " + keys); }
	void type(const std::string &text) { tmux("send-keys -t console -l " + shell_quoted(text)); }
	// Takes a fresh picture of the visible pane at each call; it is empty when the session is
	// gone.
	std::string screen() const
	{
		std::string text;
		FILE *p = popen(("tmux -L " + server_ + " capture-pane -p -t console 2>/dev/null").c_str(),
			"r");
		if (!p)
			return text;
		char buf[4096];
		for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
			text.append(buf, n);
		pclose(p);
		return text;
	}
	/* Waits at most 20 s until the screen shows text (tmux trims the blanks that end a line). */
	bool shows(const std::string &text) const
	{
		return eventually([&] { return screen().find(text) != std::string::npos; }, 20s);
	}
	// tmux closes a session when its command exits, so this tells whether the host is still alive.
	bool running() const { return tmux("has-session -t console") == 0; }
	bool ended() const
	{
		return eventually([&] { return !running(); }, 20s);
	}

private:
	int tmux(const std::string &args) const
	{
		// The empty configuration keeps the user's tmux settings out. The result is the shell's
		// wait status, so only 0 means success.
		return system(("tmux -L " + server_ + " -f /dev/null " + args + " >/dev/null 2>&1").c_str());
	}
	std::string server_;
};

TEST_F(HostConsole, InteractiveConsoleInATerminal)
{
	if (!Tmux::available())
		GTEST_SKIP() << "tmux is not installed";
	Tmux tmux;
	const std::string command = kHost + " -c " + conf_;
	ASSERT_TRUE(tmux.start(command));
	ASSERT_TRUE(tmux.shows("tarq>")) << tmux.screen() << host_log();

	tmux.type("help");
	tmux.keys("Enter");
	EXPECT_TRUE(tmux.shows("sensor probe sintela  Probe Sintela sensor")) << tmux.screen();

	/* One word per Tab: "sens" -> "sensor ", "pr" -> "probe ", then "sintela ". */
	tmux.type("sens");
	tmux.keys("Tab");
	// Waiting here makes sure the first completion is done before more letters are typed. The
	// blank it adds is not visible, because tmux trims it.
	EXPECT_TRUE(tmux.shows("tarq> sensor\n")) << tmux.screen();
	tmux.type("pr");
	tmux.keys("Tab");
	tmux.keys("Tab");
	EXPECT_TRUE(tmux.shows("tarq> sensor probe sintela\n")) << tmux.screen();

	// Has no blank in front, since the completion of "sintela" has already added one.
	const std::string rest = url(*server_) + " " + kPki + "/client.pem " + kPki + "/client.key";
	tmux.type(rest);
	tmux.keys("Enter");
	// The prompt directly under "Attrs:" shows that the probe has finished, so the screen and the
	// call count can be checked.
	EXPECT_TRUE(tmux.shows("Attrs:\ntarq>")) << tmux.screen();
	EXPECT_NE(tmux.screen().find(success(*server_)), std::string::npos) << tmux.screen();
	EXPECT_EQ(server_->call_count(onyx_sim::Method::status), 1u);

	tmux.keys("C-c");
	ASSERT_TRUE(tmux.ended()) << tmux.screen();
	// Read only after the host has ended. The file holds the completed line, without the Tabs that
	// were typed.
	const std::string history = read_file(var_ + "/console_history");
	EXPECT_EQ(history, "help\nsensor probe sintela " + rest + "\n");

	/* A new host offers the last command again with the Up key. */
	ASSERT_TRUE(tmux.start(command));
	ASSERT_TRUE(tmux.shows("tarq>")) << tmux.screen();
	tmux.keys("Up");
	EXPECT_TRUE(tmux.shows("tarq> sensor probe sintela " + rest)) << tmux.screen();
	// Clears the recalled command, so that Ctrl-D comes on an empty line and nothing is run.
	tmux.keys("C-u");
	tmux.keys("C-d");
	EXPECT_TRUE(tmux.ended()) << "Ctrl-D did not end the host\n" << tmux.screen();
	EXPECT_EQ(host_log().find("outstanding"), std::string::npos) << host_log();
	// Still the one call from the first host: recalling the command did not execute it.
	EXPECT_EQ(server_->call_count(onyx_sim::Method::status), 1u);
}

} // namespace
