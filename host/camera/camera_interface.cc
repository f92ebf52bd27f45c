/*
 * The "Camera" device interface: the host's own camera source, registered
 * by the host itself so that the device runner runs each [device:<objid>]
 * with interface = Camera like any other device, with the same threads,
 * restarts and shutdown.
 *
 * The callbacks run where the runner calls them: init and destroy on the
 * runner's caller, start on the device thread, stop on the stopping thread.
 */
#include <string>

#include "host/camera/camera.h"
#include "tarq/device.h"
#include "tarq/logger.h"

namespace tarq::camera {

namespace {

Camera *camera_of(void *impl)
{
	return static_cast<Camera *>(impl);
}

int camera_init(tarq_category *cfg, const char *objid, void **impl)
{
	std::string error;
	auto camera = Camera::create(cfg, objid, &error);
	if (!camera) {
		tarq_log_error("Camera %s: %s\n", objid != nullptr ? objid : "", error.c_str());
		return -1;
	}
	*impl = camera.release();
	return 0;
}

int camera_start(void *impl, tarq_device_process_frame_fn, void *)
{
	return camera_of(impl)->run();
}

void camera_stop(void *impl)
{
	camera_of(impl)->stop();
}

void camera_destroy(void *impl)
{
	delete camera_of(impl);
}

tarq_device_interface camera_iface = {
	.type = TARQ_DEVICE_TYPE_CAMERA, /* type */
	.name = kInterfaceName,          /* name */
	.discovery = nullptr,            /* discovery */
	.probe = nullptr,                /* probe */
	.init = camera_init,             /* init */
	.start = camera_start,           /* start */
	.control = nullptr,              /* control */
	.stats = nullptr,                /* stats */
	.stop = camera_stop,             /* stop */
	.destroy = camera_destroy,       /* destroy */
	.entry = nullptr,                /* the registry's chain */
};

} // namespace

bool register_interface()
{
	return tarq_device_interface_register(&camera_iface) == 0;
}

void unregister_interface()
{
	tarq_device_interface_unregister(&camera_iface);
}

} // namespace tarq::camera
