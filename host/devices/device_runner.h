/*
 * The device runner: runs the sensor devices that the configuration lists.
 *
 * For each device it calls the interface's init, then runs start on a thread
 * of its own (one per device). When start returns -1 while nobody is stopping
 * the device, the runner starts it again after a pause that doubles from
 * first_pause up to max_pause; a run longer than long_run resets the pause.
 * A start that returns 0 on its own is not restarted. An interface without a
 * start slot is only initialised and, at the end, destroyed.
 *
 * Shutdown or removal of a device is always: stop, join its thread, destroy
 * (a device without start: destroy only). stop_all() first stops every device
 * and then joins them, so devices wind down in parallel. Every change of a device's state is logged at notice
 * level with the object id and the interface name.
 *
 * Threads: the public functions may be called from any thread. start and the
 * frame sink run on the device's own thread; init, stop and destroy on the
 * thread that calls add/start_all or remove/stop_all.
 *
 * Lifetimes: the runner keeps its own copy of the object id (the text that init
 * receives lives until destroy). The category is lent by the caller (for
 * start_all, the configuration store) and must outlive the device's destroy;
 * so must the interface table (the module that registered it stays loaded).
 */
#ifndef TARQ_HOST_DEVICE_RUNNER_H
#define TARQ_HOST_DEVICE_RUNNER_H

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarq/config.h"
#include "tarq/device.h"

namespace tarq {

enum class DeviceState {
	starting, /* initialised; its thread is about to run start */
	idle,     /* initialised; the interface offers no start */
	running,  /* start is running */
	waiting,  /* start failed; pausing before the next start */
	ended,    /* start returned 0 without being asked to stop; not restarted */
	stopping, /* stop was called; waiting for start to return */
	stopped,  /* start has returned after stop; destroy follows */
};

/* "idle", "running", ... as the log writes them. */
const char *to_string(DeviceState state);

struct RunnerTimings {
	std::chrono::milliseconds first_pause{1000};
	std::chrono::milliseconds max_pause{30000};
	/* A run longer than this resets the pause to first_pause. */
	std::chrono::milliseconds long_run{60000};
	/* Measures how long a run lasted; tests give a clock of their own. */
	std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

struct DeviceStatus {
	DeviceState state;
	unsigned restarts;               /* starts after the first one */
	std::chrono::milliseconds pause; /* the last pause before a restart, 0 before any */
	int last_result;                 /* what the last run of start returned, 0 before any */
};

class DeviceRunner {
public:
	explicit DeviceRunner(RunnerTimings timings = {});
	/* Stops, joins and destroys every device that is still running. */
	~DeviceRunner();

	DeviceRunner(const DeviceRunner &) = delete;
	DeviceRunner &operator=(const DeviceRunner &) = delete;

	/*
	 * Adds every device of tarq::config::devices(), its interface found by
	 * name. A device whose interface is unknown or whose init fails is
	 * logged and left out. Returns the number of devices added.
	 */
	size_t start_all();

	/* Stops, joins and destroys every device, in parallel. */
	void stop_all();
	/* The same for the devices whose interface which() picks. */
	void stop_where(const std::function<bool(const tarq_device_interface *)> &which);

	/*
	 * Initialises one device and starts its thread. False, with the reason
	 * in *error when given, if the object id is taken, the interface has no
	 * init, or init fails.
	 */
	bool add(std::string_view objid, const tarq_device_interface *iface, tarq_category *cfg,
		std::string *error = nullptr);

	/* Stops, joins and destroys one device. False if there is no such device. */
	bool remove(std::string_view objid);

	/* What the runner knows of a device; nullopt if it has none by that id. */
	std::optional<DeviceStatus> status(std::string_view objid) const;
	std::optional<DeviceState> state(std::string_view objid) const;
	/* Starts after the first; 0 for an unknown device. */
	unsigned restarts(std::string_view objid) const;

	/*
	 * Waits until pred holds for the device's status, or the timeout passes.
	 * True if pred held; false on time-out or when there is no such device.
	 */
	bool wait_for(std::string_view objid, const std::function<bool(const DeviceStatus &)> &pred,
		std::chrono::milliseconds timeout) const;

	/* Object ids of the devices, in order. */
	std::vector<std::string> objids() const;

	struct Device;

private:
	std::shared_ptr<Device> find(std::string_view objid) const;
	static void halt(const std::vector<std::shared_ptr<Device>> &devices);

	RunnerTimings timings_;
	mutable std::mutex mutex_;
	std::map<std::string, std::shared_ptr<Device>, std::less<>> devices_;
};

} // namespace tarq

#endif /* TARQ_HOST_DEVICE_RUNNER_H */
