/*
 * The device runner (host/devices/device_runner.h): one thread per device that runs
 * the interface's start and restarts it after a failure with a growing pause.
 *
 * Each device has a mutex and a condition variable. The device thread holds
 * the mutex only between runs of start: to publish its state, to decide on a
 * restart and to wait out the pause, which a stop cuts short through the
 * condition variable. A stopper sets stop_requested under the same mutex, so
 * once it is set no new run of start begins; it then calls the interface's
 * stop outside the mutex, because stop and a running start meet only in the
 * driver. State changes are logged while the mutex is held, so the log shows
 * them in the order in which they happened.
 */
#include "host/devices/device_runner.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <utility>

#include "host/core/config.h"
#include "host/devices/device.h"
#include "host/devices/device_metrics.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"

namespace tarq {

struct DeviceRunner::Device {
	std::string objid;
	const tarq_device_interface *iface = nullptr;
	std::string name; /* the interface's name, for the log */
	tarq_category *cfg = nullptr;
	void *impl = nullptr;

	mutable std::mutex mutex;
	mutable std::condition_variable changed;
	DeviceStatus status{DeviceState::starting, 0, std::chrono::milliseconds{0}, 0};
	bool stop_requested = false;
	std::thread thread;
};

namespace {

using Device = DeviceRunner::Device;

/* "2 s" for whole seconds, "250 ms" otherwise. */
std::string describe(std::chrono::milliseconds pause)
{
	char text[48];
	if (pause.count() % 1000 == 0) {
		std::snprintf(text, sizeof(text), "%lld s", static_cast<long long>(pause.count() / 1000));
	} else {
		std::snprintf(text, sizeof(text), "%lld ms", static_cast<long long>(pause.count()));
	}
	return text;
}

double seconds(std::chrono::steady_clock::duration d)
{
	return std::chrono::duration<double>(d).count();
}

/* Call with the device's mutex held. */
void set_state(Device &d, DeviceState state)
{
	d.status.state = state;
	d.changed.notify_all();
}

/*
 * The sink that start feeds. Sensor devices send NULL between tries of their
 * response wait; a real frame carries one reference, which the runner does not
 * keep: no pipeline consumes sensor frames.
 */
void process_frame(struct tarq_frame *frame, void *)
{
	if (frame != nullptr) {
		ao2_t_cleanup(frame, "sensor frame");
	}
}

void name_thread(std::thread &thread, const std::string &objid)
{
	/* Linux limits thread names to 15 characters. */
	std::string name = "dev:" + objid.substr(0, 11);
	pthread_setname_np(thread.native_handle(), name.c_str());
}

/* The device thread. */
void run(Device &d, const RunnerTimings &timings)
{
	auto next_pause = timings.first_pause;
	std::unique_lock lock(d.mutex);
	for (;;) {
		if (d.stop_requested) {
			break;
		}
		set_state(d, DeviceState::running);
		if (d.status.restarts == 0) {
			tarq_log_notice("Device %s (%s): running\n", d.objid.c_str(), d.name.c_str());
		} else {
			tarq_log_notice("Device %s (%s): running again (restart %u)\n", d.objid.c_str(),
				d.name.c_str(), d.status.restarts);
		}
		lock.unlock();

		auto began = timings.clock();
		int result = d.iface->start(d.impl, process_frame, &d);
		auto ran = timings.clock() - began;

		lock.lock();
		d.status.last_result = result;
		if (d.stop_requested) {
			break;
		}
		if (result == 0) {
			set_state(d, DeviceState::ended);
			tarq_log_notice("Device %s (%s): start returned 0 after %.3f s without a stop; "
					"not restarted\n",
				d.objid.c_str(), d.name.c_str(), seconds(ran));
			return;
		}
		if (ran > timings.long_run) {
			next_pause = timings.first_pause;
		}
		auto pause = next_pause;
		next_pause = std::min(next_pause * 2, timings.max_pause);
		d.status.pause = pause;
		set_state(d, DeviceState::waiting);
		tarq_log_notice("Device %s (%s): start returned %d after %.3f s; next start in %s\n",
			d.objid.c_str(), d.name.c_str(), result, seconds(ran), describe(pause).c_str());
		if (d.changed.wait_for(lock, pause, [&d] { return d.stop_requested; })) {
			break;
		}
		d.status.restarts++;
		devices::count_restart(d.objid);
	}
	set_state(d, DeviceState::stopped);
	tarq_log_notice("Device %s (%s): stopped\n", d.objid.c_str(), d.name.c_str());
}

} // namespace

const char *to_string(DeviceState state)
{
	switch (state) {
	case DeviceState::starting:
		return "starting";
	case DeviceState::idle:
		return "idle";
	case DeviceState::running:
		return "running";
	case DeviceState::waiting:
		return "waiting";
	case DeviceState::ended:
		return "ended";
	case DeviceState::stopping:
		return "stopping";
	case DeviceState::stopped:
		return "stopped";
	}
	return "unknown";
}

DeviceRunner::DeviceRunner(RunnerTimings timings) : timings_(std::move(timings))
{
}

DeviceRunner::~DeviceRunner()
{
	stop_all();
}

size_t DeviceRunner::start_all()
{
	size_t added = 0;
	for (const auto &device : tarq::config::devices()) {
		const tarq_device_interface *iface = tarq::devices::find_interface(device.interface);
		if (iface == nullptr) {
			tarq_log_error("Device %s: no device interface named '%s' is registered\n",
				device.objid.c_str(), device.interface.c_str());
			continue;
		}
		if (add(device.objid, iface, device.category)) {
			added++;
		}
	}
	return added;
}

bool DeviceRunner::add(std::string_view objid, const tarq_device_interface *iface, tarq_category *cfg,
	std::string *error)
{
	const char *function = __func__;
	auto fail = [&](std::string reason) {
		tarq_log(TARQ_LOG_ERROR, __FILE__, __LINE__, function, "%s\n", reason.c_str());
		if (error != nullptr) {
			*error = std::move(reason);
		}
		return false;
	};
	std::string id(objid);
	if (iface == nullptr) {
		return fail("Device " + id + ": no device interface");
	}
	std::string name = iface->name != nullptr ? iface->name : "";
	if (iface->init == nullptr) {
		return fail("Device " + id + " (" + name + "): the interface offers no init");
	}
	if (find(id)) {
		return fail("Device " + id + " (" + name + "): a device with this id is running already");
	}

	auto d = std::make_shared<Device>();
	d->objid = id;
	d->iface = iface;
	d->name = name;
	d->cfg = cfg;
	/* init gets the runner's own copy: its text lives until destroy. */
	if (iface->init(cfg, d->objid.c_str(), &d->impl) != 0) {
		return fail("Device " + id + " (" + name + "): init failed");
	}
	tarq_log_notice("Device %s (%s): initialised\n", id.c_str(), name.c_str());
	devices::count_restarts_of(id);

	{
		std::lock_guard guard(mutex_);
		if (!devices_.contains(id)) {
			if (iface->start != nullptr) {
				/* The thread may run before the map holds the device; it needs only d. */
				d->thread = std::thread(run, std::ref(*d), std::cref(timings_));
				name_thread(d->thread, id);
			} else {
				d->status.state = DeviceState::idle;
				tarq_log_notice("Device %s (%s): the interface offers no start; "
						"initialised only\n",
					id.c_str(), name.c_str());
			}
			devices_.emplace(id, d);
			return true;
		}
	}
	/* Another add of the same id won the race: undo ours. */
	if (iface->destroy != nullptr) {
		iface->destroy(d->impl);
	}
	return fail("Device " + id + " (" + name + "): a device with this id is running already");
}

bool DeviceRunner::remove(std::string_view objid)
{
	std::shared_ptr<Device> d;
	{
		std::lock_guard guard(mutex_);
		auto it = devices_.find(objid);
		if (it == devices_.end()) {
			return false;
		}
		d = std::move(it->second);
		devices_.erase(it);
	}
	halt({d});
	return true;
}

void DeviceRunner::stop_all()
{
	std::vector<std::shared_ptr<Device>> all;
	{
		std::lock_guard guard(mutex_);
		for (auto &[id, d] : devices_) {
			all.push_back(std::move(d));
		}
		devices_.clear();
	}
	halt(all);
}

void DeviceRunner::stop_where(const std::function<bool(const tarq_device_interface *)> &which)
{
	std::vector<std::shared_ptr<Device>> picked;
	{
		std::lock_guard guard(mutex_);
		for (auto it = devices_.begin(); it != devices_.end();) {
			if (which(it->second->iface)) {
				picked.push_back(std::move(it->second));
				it = devices_.erase(it);
			} else {
				++it;
			}
		}
	}
	halt(picked);
}

/* Stop every device, then join them all, then destroy each: stop, join, destroy per device. */
void DeviceRunner::halt(const std::vector<std::shared_ptr<Device>> &devices)
{
	for (const auto &d : devices) {
		{
			std::lock_guard guard(d->mutex);
			d->stop_requested = true;
			auto state = d->status.state;
			if (state == DeviceState::starting || state == DeviceState::running ||
				state == DeviceState::waiting) {
				set_state(*d, DeviceState::stopping);
				tarq_log_notice("Device %s (%s): stopping\n", d->objid.c_str(),
					d->name.c_str());
			}
			/* Wakes a pause. */
			d->changed.notify_all();
		}
		/*
		 * Every device that has a start is stopped, in start or not: no run
		 * begins after stop_requested, and a driver's stop is sticky, so a
		 * run that began just before it returns at once.
		 */
		if (d->iface->start == nullptr) {
			continue;
		}
		if (d->iface->stop != nullptr) {
			d->iface->stop(d->impl);
		} else {
			tarq_log_warning("Device %s (%s): the interface offers no stop; "
					 "waiting for start to return\n",
				d->objid.c_str(), d->name.c_str());
		}
	}
	for (const auto &d : devices) {
		if (d->thread.joinable()) {
			d->thread.join();
		}
	}
	for (const auto &d : devices) {
		if (d->iface->destroy != nullptr) {
			d->iface->destroy(d->impl);
		}
		d->impl = nullptr;
		tarq_log_notice("Device %s (%s): destroyed\n", d->objid.c_str(), d->name.c_str());
	}
}

std::shared_ptr<DeviceRunner::Device> DeviceRunner::find(std::string_view objid) const
{
	std::lock_guard guard(mutex_);
	auto it = devices_.find(objid);
	return it == devices_.end() ? nullptr : it->second;
}

std::optional<DeviceStatus> DeviceRunner::status(std::string_view objid) const
{
	auto d = find(objid);
	if (!d) {
		return std::nullopt;
	}
	std::lock_guard guard(d->mutex);
	return d->status;
}

std::optional<DeviceState> DeviceRunner::state(std::string_view objid) const
{
	auto s = status(objid);
	if (!s) {
		return std::nullopt;
	}
	return s->state;
}

unsigned DeviceRunner::restarts(std::string_view objid) const
{
	auto s = status(objid);
	return s ? s->restarts : 0;
}

bool DeviceRunner::wait_for(std::string_view objid, const std::function<bool(const DeviceStatus &)> &pred,
	std::chrono::milliseconds timeout) const
{
	auto d = find(objid);
	if (!d) {
		return false;
	}
	std::unique_lock lock(d->mutex);
	return d->changed.wait_for(lock, timeout, [&] { return pred(d->status); });
}

std::vector<std::string> DeviceRunner::objids() const
{
	std::lock_guard guard(mutex_);
	std::vector<std::string> ids;
	for (const auto &[id, d] : devices_) {
		ids.push_back(id);
	}
	return ids;
}

} // namespace tarq
