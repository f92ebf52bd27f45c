/*
 * Decoding one Detection field by field with nanopb's primitives, so that a
 * text too long for its field can be skipped while the rest of the detection
 * is still read: pb_decode gives up at the first such text and cannot say
 * which field it was. The two texts are read here; the messages inside
 * (the times, the position) are left to pb_decode.
 *
 * Threads: the device's polling thread, inside the loop's pb_decode.
 */
#include <cstdint>
#include <cstring>

#include "detection.h"

namespace {

/* Reads a length-delimited text into field (of size capacity) or, when it does
 * not fit, keeps its first bytes in start (when given) and skips it. */
bool read_text(pb_istream_t *stream, char *field, size_t capacity, bool *too_long, char *start)
{
	uint32_t length;
	if (!pb_decode_varint32(stream, &length)) {
		return false;
	}
	if (length < capacity) {
		if (!pb_read(stream, reinterpret_cast<pb_byte_t *>(field), length)) {
			return false;
		}
		field[length] = '\0';
		if (start) {
			const size_t shown =
				length < SINTELA_DETECTION_ID_SHOWN ? length : SINTELA_DETECTION_ID_SHOWN;
			std::memcpy(start, field, shown);
			start[shown] = '\0';
		}
		return true;
	}
	*too_long = true;
	size_t skip = length;
	if (start) {
		if (!pb_read(stream, reinterpret_cast<pb_byte_t *>(start), SINTELA_DETECTION_ID_SHOWN)) {
			return false;
		}
		start[SINTELA_DETECTION_ID_SHOWN] = '\0';
		skip -= SINTELA_DETECTION_ID_SHOWN;
	}
	return pb_read(stream, nullptr, skip);
}

/* Decodes a message field into record, merging with what an earlier occurrence left. */
bool read_message(pb_istream_t *stream, const pb_msgdesc_t *fields, void *record, bool *has)
{
	pb_istream_t substream;
	if (!pb_make_string_substream(stream, &substream)) {
		return false;
	}
	const bool decoded = pb_decode_ex(&substream, fields, record, PB_DECODE_NOINIT);
	if (!decoded) {
		stream->errmsg = substream.errmsg;
	}
	if (!pb_close_string_substream(stream, &substream) || !decoded) {
		return false;
	}
	*has = true;
	return true;
}

bool read_fields(pb_istream_t *stream, api_Detection *det, sintela_detection_fault *fault)
{
	for (;;) {
		pb_wire_type_t wire_type;
		uint32_t tag;
		bool eof;
		if (!pb_decode_tag(stream, &wire_type, &tag, &eof)) {
			return eof;
		}
		if (tag == 0) {
			PB_RETURN_ERROR(stream, "zero tag");
		}

		const bool text = tag == api_Detection_id_tag || tag == api_Detection_classification_tag;
		const bool message = tag == api_Detection_start_time_tag ||
			tag == api_Detection_last_update_time_tag || tag == api_Detection_latest_position_tag;
		if ((text || message) && wire_type != PB_WT_STRING) {
			PB_RETURN_ERROR(stream, "wrong wire type");
		}
		if (tag == api_Detection_severity_tag && wire_type != PB_WT_VARINT) {
			PB_RETURN_ERROR(stream, "wrong wire type");
		}

		bool ok;
		switch (tag) {
		case api_Detection_id_tag:
			ok = read_text(stream, det->id, sizeof det->id, &fault->id_too_long, fault->id_start);
			break;
		case api_Detection_classification_tag:
			ok = read_text(stream, det->classification, sizeof det->classification,
				&fault->classification_too_long, nullptr);
			break;
		case api_Detection_start_time_tag:
			ok = read_message(stream, google_protobuf_Timestamp_fields, &det->start_time,
				&det->has_start_time);
			break;
		case api_Detection_last_update_time_tag:
			ok = read_message(stream, google_protobuf_Timestamp_fields, &det->last_update_time,
				&det->has_last_update_time);
			break;
		case api_Detection_latest_position_tag:
			ok = read_message(stream, api_LatLng_fields, &det->latest_position,
				&det->has_latest_position);
			break;
		case api_Detection_severity_tag: {
			/* The enumeration has no negative values, so nanopb reads it
			 * as an unsigned number of 32 bits, and so does this. */
			uint64_t value;
			if (!pb_decode_varint(stream, &value)) {
				return false;
			}
			if (value > UINT32_MAX) {
				PB_RETURN_ERROR(stream, "integer too large");
			}
			const auto severity = static_cast<uint32_t>(value);
			static_assert(sizeof severity == sizeof det->severity);
			std::memcpy(&det->severity, &severity, sizeof severity);
			ok = true;
			break;
		}
		default:
			ok = pb_skip_field(stream, wire_type);
			break;
		}
		if (!ok) {
			return false;
		}
	}
}

} // namespace

bool sintela_decode_detection(pb_istream_t *stream, api_Detection *det, sintela_detection_fault *fault)
{
	*fault = {};
	/* The parent stream may still carry the end-of-stream text of the
	 * element before: a failure here must report its own. */
	stream->errmsg = nullptr;
	const bool read = read_fields(stream, det, fault);
	if (read && !fault->id_too_long && !fault->classification_too_long) {
		return true;
	}
	if (!read) {
		fault->error = stream->errmsg ? stream->errmsg : "(none)";
		/* The element's bytes are all in the substream: skip what is left of them. */
		pb_read(stream, nullptr, stream->bytes_left);
	}
	return false;
}
