/*
 * A real MQTT broker for tests: Debian's mosquitto on a free loopback port,
 * with a password file, persistence (so a subscriber's session outlives a
 * restart of the broker) and, when asked, a TLS listener with the test PKI.
 * stop() and start() again keep the port, for outage tests. Subscriber is a
 * libmosquitto client that keeps every message it receives.
 *
 * Threads: a Broker belongs to its test's thread; a Subscriber's messages
 * arrive on libmosquitto's thread and are read under its mutex.
 */
#ifndef TARQ_TEST_MOSQUITTO_BROKER_H
#define TARQ_TEST_MOSQUITTO_BROKER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace tarq_test {

struct BrokerOptions {
	bool tls = false;
	std::string ca, certificate, key; /* with tls */
};

class Broker {
public:
	using Options = BrokerOptions;

	static constexpr const char *kUser = "tarq";
	static constexpr const char *kPassword = "s3cret-for-tests";

	explicit Broker(Options options = {}) : options_(std::move(options))
	{
		char pattern[] = "/tmp/tarq-mosquitto-XXXXXX";
		dir_ = mkdtemp(pattern) != nullptr ? pattern : "";
		port_ = free_port();
		const std::string passwords = dir_ + "/passwords";
		run({"mosquitto_passwd", "-b", "-c", passwords, kUser, kPassword});
		std::ofstream conf(dir_ + "/mosquitto.conf");
		conf << "listener " << port_ << " 127.0.0.1\n"
		     << "allow_anonymous false\n"
		     << "password_file " << passwords << "\n"
		     << "persistence true\n"
		     << "persistence_location " << dir_ << "/\n"
		     << "log_dest file " << dir_ << "/mosquitto.log\n";
		/* Run as root, mosquitto would change to its own user, who cannot write here. */
		if (const passwd *me = getpwuid(getuid()); me != nullptr) {
			conf << "user " << me->pw_name << "\n";
		}
		if (options_.tls) {
			conf << "cafile " << options_.ca << "\ncertfile " << options_.certificate
			     << "\nkeyfile " << options_.key << "\n";
		}
	}
	~Broker()
	{
		stop();
		std::error_code ignored;
		std::filesystem::remove_all(dir_, ignored);
	}
	Broker(const Broker &) = delete;
	Broker &operator=(const Broker &) = delete;

	/* Starts mosquitto and waits (at most 10 s) until it accepts connections. */
	bool start()
	{
		const std::string conf = dir_ + "/mosquitto.conf";
		std::vector<std::string> args = {"mosquitto", "-c", conf};
		if (!spawn(args, &pid_)) {
			return false;
		}
		const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (std::chrono::steady_clock::now() < until) {
			if (accepts()) {
				return true;
			}
			int status = 0;
			if (waitpid(pid_, &status, WNOHANG) == pid_) {
				pid_ = -1;
				return false;
			}
			std::this_thread::sleep_for(
				std::chrono::milliseconds(20)); /* polling a port, bounded */
		}
		return false;
	}

	/* SIGTERM and wait: the broker writes its persistence file on the way out. */
	void stop()
	{
		if (pid_ <= 0) {
			return;
		}
		kill(pid_, SIGTERM);
		int status = 0;
		waitpid(pid_, &status, 0);
		pid_ = -1;
	}

	/* SIGSTOP and SIGCONT: a broker that holds its answers back, and gives them again. */
	void pause() { kill(pid_, SIGSTOP); }
	void resume() { kill(pid_, SIGCONT); }

	int port() const { return port_; }
	std::string url() const
	{
		return std::string(options_.tls ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(port_);
	}
	/* A password file of the host's: its first line is the password. */
	std::string password_file(const std::string &password = kPassword) const
	{
		const std::string path =
			dir_ + "/host-password-" + std::to_string(std::hash<std::string>{}(password));
		std::ofstream(path) << password << "\n";
		return path;
	}

private:
	static int free_port()
	{
		const int fd = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
		socklen_t len = sizeof a;
		getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
		close(fd);
		return ntohs(a.sin_port);
	}

	bool accepts() const
	{
		const int fd = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		a.sin_port = htons(static_cast<uint16_t>(port_));
		const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
		close(fd);
		return ok;
	}

	static bool spawn(const std::vector<std::string> &args, pid_t *pid)
	{
		std::vector<char *> argv;
		for (const std::string &a : args) {
			argv.push_back(const_cast<char *>(a.c_str()));
		}
		argv.push_back(nullptr);
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
		posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
		const int rc = posix_spawnp(pid, argv[0], &actions, nullptr, argv.data(), environ);
		posix_spawn_file_actions_destroy(&actions);
		return rc == 0;
	}

	static void run(const std::vector<std::string> &args)
	{
		pid_t pid = -1;
		if (spawn(args, &pid)) {
			int status = 0;
			waitpid(pid, &status, 0);
		}
	}

	Options options_;
	std::string dir_;
	int port_ = 0;
	pid_t pid_ = -1;
};

/* A subscriber with a session that the broker keeps (clean session off), at QoS 1. */
class Subscriber {
public:
	struct Message {
		std::string topic;
		std::string payload;
		bool retained;
	};

	Subscriber(const Broker &broker, const std::string &topic,
		const std::string &id = "tarq-test-subscriber")
	{
		mosquitto_lib_init();
		mosq_ = mosquitto_new(id.c_str(), false, this);
		mosquitto_username_pw_set(mosq_, Broker::kUser, Broker::kPassword);
		mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
		topic_ = topic;
		mosquitto_connect_callback_set(mosq_, [](mosquitto *m, void *obj, int rc) {
			if (rc == 0) {
				auto *self = static_cast<Subscriber *>(obj);
				mosquitto_subscribe(m, nullptr, self->topic_.c_str(), 1);
			}
		});
		mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *obj, int, int, const int *) {
			auto *self = static_cast<Subscriber *>(obj);
			std::lock_guard lock(self->mutex_);
			++self->subscriptions_;
			self->changed_.notify_all();
		});
		mosquitto_message_callback_set(mosq_, [](mosquitto *, void *obj, const mosquitto_message *m) {
			auto *self = static_cast<Subscriber *>(obj);
			std::lock_guard lock(self->mutex_);
			self->messages_.push_back({m->topic,
				std::string(static_cast<const char *>(m->payload),
					static_cast<size_t>(m->payloadlen)),
				m->retain});
			self->changed_.notify_all();
		});
		mosquitto_loop_start(mosq_);
		mosquitto_connect_async(mosq_, "127.0.0.1", broker.port(), 30);
	}
	~Subscriber()
	{
		mosquitto_disconnect(mosq_);
		mosquitto_loop_stop(mosq_, false);
		mosquitto_destroy(mosq_);
		mosquitto_lib_cleanup();
	}
	Subscriber(const Subscriber &) = delete;
	Subscriber &operator=(const Subscriber &) = delete;

	/* Waits until the n-th subscription is granted (one per connection). */
	bool wait_subscribed(int n, std::chrono::milliseconds timeout)
	{
		std::unique_lock lock(mutex_);
		return changed_.wait_for(lock, timeout, [&] { return subscriptions_ >= n; });
	}
	/* Waits until pred holds for the messages so far. */
	bool wait_for(const std::function<bool(const std::vector<Message> &)> &pred,
		std::chrono::milliseconds timeout)
	{
		std::unique_lock lock(mutex_);
		return changed_.wait_for(lock, timeout, [&] { return pred(messages_); });
	}
	std::vector<Message> messages()
	{
		std::lock_guard lock(mutex_);
		return messages_;
	}

private:
	mosquitto *mosq_ = nullptr;
	std::string topic_;
	std::mutex mutex_;
	std::condition_variable changed_;
	int subscriptions_ = 0;
	std::vector<Message> messages_;
};

} // namespace tarq_test

#endif /* TARQ_TEST_MOSQUITTO_BROKER_H */
