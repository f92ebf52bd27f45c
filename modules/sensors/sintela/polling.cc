/*
 * The detection polling loop, the start callback of the Sintela device
 * interface. Each pass pauses 0.8 s, asks the server for the detections since
 * the device's time mark ("api.Onyx/GetDetections"), waits for the answer in
 * 10 ms tries and decodes it one detection at a time through
 * decode_detections_cb, which advances the mark. The first start of a device
 * sets the mark to the clock; a restart after a failure keeps it, so that
 * nothing the server recorded during the outage is left out.
 *
 * Threads: the loop runs on the host thread that called start and blocks
 * there. sintela_sensor_stop stores the stop flag from another thread and
 * wakes the pause; the loop reads it only at the points where it may end:
 * before the first pass, before and after the pause (a wait on the flag),
 * after each unsuccessful try (once the sink has been called) and at the end
 * of every pass. control writes debug_enabled,
 * which is read afresh at each use.
 *
 * The loop allocates nothing: the encode buffer, the records and the streams
 * live on its stack, and the response bytes belong to the promise.
 */
#include <cstring>
#include <ctime>

#include <pb_decode.h>
#include <pb_encode.h>

#include "onyx/onyx.pb.h"
#include "tarq/grpc.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"
#include "tarq/promise.h"

#include "clock.h"
#include "sintela.h"

namespace {

constexpr const char *kMethod = "api.Onyx/GetDetections";
/* The host's two call arguments (deadline and connect time-out, in seconds). */
constexpr int kCallDeadline = 5;
constexpr int kCallConnectTimeout = 5;

/* A DetectionsRequest needs at most 48 bytes. */
constexpr size_t kEncodeBufferSize = 128;

/* The pause before each request. */
constexpr unsigned int kPauseUsec = 800000;

/* The response wait: 1000 tries of 10 ms. */
constexpr int kWaitTries = 1000;
constexpr suseconds_t kWaitTryUsec = 10000;

bool stopping(const sintela_sensor *dev)
{
	return dev->stop_flag.load(std::memory_order_relaxed) != 0;
}

/* Ends at once when the device is stopping, before it or during it; the pass
 * then still sends its request. */
void pause(sintela_sensor *dev)
{
	if (!stopping(dev)) {
		sintela_pause(&dev->stop_flag, kPauseUsec);
	}
}

/*
 * Waits for the promise in tries of 10 ms, feeding the sink a null frame
 * after each unsuccessful one. The response, or NULL when the tries were
 * spent, the device is stopping, or the promise came without one.
 */
tarq_grpc_response *wait_response(const sintela_sensor *dev, tarq_promise *promise,
	tarq_device_process_frame_fn process_frame, void *hint)
{
	for (int i = 0; i < kWaitTries; i++) {
		void *value = nullptr;
		const struct timeval wait = {0, kWaitTryUsec};
		if (tarq_promise_get(promise, &value, &wait) != -1) {
			return static_cast<tarq_grpc_response *>(value);
		}
		if (process_frame) {
			process_frame(nullptr, hint);
		}
		if (stopping(dev)) {
			break;
		}
	}
	return nullptr;
}

/* Hands each detection of the response to decode_detections_cb. */
void decode_response(sintela_sensor *dev, const tarq_grpc_response *response)
{
	api_DetectionsResponse message = api_DetectionsResponse_init_zero;
	message.detections.funcs.decode = decode_detections_cb;
	message.detections.arg = dev;
	pb_istream_t istream =
		pb_istream_from_buffer(static_cast<const pb_byte_t *>(response->data), response->size);
	if (!pb_decode(&istream, &api_DetectionsResponse_msg, &message)) {
		tarq_log_error("Response decoding failed: %s\n", istream.errmsg ? istream.errmsg : "(none)");
	}
}

} // namespace

bool sintela_detections_request(const struct timespec *since, time_t until, uint8_t *buffer, size_t capacity,
	size_t *size, const char **error)
{
	api_DetectionsRequest request = api_DetectionsRequest_init_zero;
	request.has_since_time = true;
	request.since_time.seconds = since->tv_sec;
	request.since_time.nanos = static_cast<int32_t>(since->tv_nsec);
	request.has_until_time = true;
	request.until_time.seconds = until;
	request.until_time.nanos = 0;
	/* severities has no encoder, so none are sent */

	pb_ostream_t ostream = pb_ostream_from_buffer(buffer, capacity);
	if (!pb_encode(&ostream, &api_DetectionsRequest_msg, &request)) {
		*error = ostream.errmsg;
		return false;
	}
	*size = ostream.bytes_written;
	return true;
}

int sintela_sensor_loop(void *impl, tarq_device_process_frame_fn process_frame, void *hint)
{
	auto *dev = static_cast<sintela_sensor *>(impl);
	/* A restart after a failure asks from where the last request left off:
	 * what the server recorded meanwhile is not lost. */
	if (!dev->started) {
		sintela_wall_clock(&dev->last_detection_time);
	}
	dev->started = true;
	if (stopping(dev)) {
		return 0;
	}

	/* The client copies the request at the call: the next pass may overwrite it at once. */
	pb_byte_t buffer[kEncodeBufferSize];
	for (;;) {
		std::memset(buffer, 0, sizeof buffer);
		pause(dev);

		struct timespec now;
		sintela_wall_clock(&now);
		size_t size = 0;
		const char *error = nullptr;
		if (!sintela_detections_request(&dev->last_detection_time, now.tv_sec, buffer, sizeof buffer,
			    &size, &error)) {
			tarq_log_error("Protobuf encoding failed: %s\n", error ? error : "(none)");
			return -1;
		}
		sintela_device_verbose(dev, "Sending api_DetectionsRequest (%zu bytes)\n", size);
		tarq_grpc_client_set_verbose(dev->client, dev->debug_enabled.load(std::memory_order_relaxed));

		dev->window_end = now.tv_sec;
		const tarq_grpc_request call = {buffer, size};
		tarq_promise *promise = tarq_grpc_client_call(dev->client, kMethod, &call, kCallDeadline,
			kCallConnectTimeout);
		if (promise) {
			const tarq_grpc_response *response = wait_response(dev, promise, process_frame, hint);
			if (response && response->result.code != 0) {
				const tarq_str *text = response->result.string;
				tarq_log_error("Request error. Code: %d (%s)\n", response->result.code,
					text ? text->str : "");
				ao2_cleanup(promise);
				return -1;
			}
			if (response) {
				sintela_device_verbose(dev, "Got api_DetectionsResponse (%zu bytes)\n",
					response->size);
				decode_response(dev, response);
				sintela_tracks_expire(dev);
			}
			ao2_cleanup(promise);
		}

		if (stopping(dev)) {
			return 0;
		}
	}
}
